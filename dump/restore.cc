// Restoring record files in place: the file is read whole, its stream
// decoded and checked in memory, and only then rewritten.
#include "dump/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "dump/recfile.h"
#include "dump/text.h"
#include "format/inplace.h"
#include "format/recfile.h"

namespace dump {
namespace {

namespace rec = format::rec;
using format::inplace::Failure;

const char kLeftAlone[] = ": left alone";

void Tell(const std::string& path, const std::string& text) {
  std::printf("%s: %s\n", Escape(path).c_str(), text.c_str());
}

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + " (" + std::strerror(err) + ")";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Exactly size bytes from the start of fd; false when the file has fewer.
bool ReadAll(int fd, std::uint8_t* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got =
        pread(fd, into + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The kind of the file open as fd, by its first bytes.
FileKind KindOf(int fd, std::uint64_t size) {
  std::uint8_t head[rec::kMagicSize];
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head));
  if (!ReadAll(fd, head, n)) return FileKind::kNeither;
  return DetectKind({head, n});
}

// What is said of a file that is no record file: it passes with plain_ok.
bool NotRecord(const std::string& path, FileKind kind, bool plain_ok) {
  if (plain_ok) {
    Tell(path, kind == FileKind::kEmpty ? "empty, not compressed"
               : kind == FileKind::kBtf ? "BTF file, not compressed"
                                        : "plain, not compressed");
    return true;
  }
  Tell(path,
       std::string(kind == FileKind::kEmpty ? "empty file"
                   : kind == FileKind::kBtf
                       ? "a BTF file, not a compressed record file"
                       : "neither a BTF file nor a compressed record file") +
           kLeftAlone);
  return false;
}

// A file that cannot be opened for writing may still be one that needs no
// restoring: it is looked at read-only to tell.
bool CannotWrite(const std::string& path, int err, bool plain_ok) {
  const Descriptor fd(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    const FileKind kind =
        KindOf(fd.get(), static_cast<std::uint64_t>(st.st_size));
    if (kind != FileKind::kRecord) return NotRecord(path, kind, plain_ok);
  }
  Tell(path, ErrnoText("cannot open", err));
  return false;
}

// The line for a rewrite that failed: whether the record file is as it
// was, or what is left to do.
std::string FailureText(const format::inplace::Result& r) {
  std::string text =
      r.failure == Failure::kTruncate
          ? ErrnoText("cannot cut the file to its content", r.errnum)
          : ErrnoText("cannot write", r.errnum);
  if (r.restored) return text + ": the record file is as it was";
  text += ", nor put the record file back (" +
          std::string(std::strerror(r.restore_errnum)) + ")";
  return text + (r.guarded ? ": run btfdump recover" : ": the file is damaged");
}

// The rewrite and its line: a signal that comes meanwhile ends the run only
// once the file is whole and its line is out.
bool Rewrite(const std::string& path, int fd, const struct stat& as_read,
             std::span<const std::uint8_t> former,
             std::span<const std::uint8_t> content) {
  const format::inplace::SignalsDeferred deferred;
  const format::inplace::Result r =
      format::inplace::Replace(path.c_str(), fd, as_read, former, content);
  bool ok = false;
  switch (r.failure) {
    case Failure::kNone: {
      char sizes[64];
      std::snprintf(sizes, sizeof sizes, "restored, %zu --> %zu bytes",
                    former.size(), content.size());
      Tell(path, sizes);
      ok = true;
      break;
    }
    case Failure::kChanged:
      Tell(path, std::string("changed while it was read") + kLeftAlone);
      break;
    case Failure::kBusy:
      Tell(path,
           std::string("another rewrite of it is under way") + kLeftAlone);
      break;
    case Failure::kWrite:
    case Failure::kTruncate:
      Tell(path, FailureText(r));
      break;
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace

bool Restore(const std::string& path, bool plain_ok) {
  // Until it is recovered, the file is whatever an earlier rewrite left.
  if (format::inplace::HasRescue(path.c_str())) {
    Tell(path, "interrupted rewrite, run btfdump recover");
    return false;
  }
  // Only a regular file is opened: opening a device can act on it, and a
  // FIFO would wait for a writer.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    Tell(path, "not a regular file");
    return false;
  }
  const Descriptor fd(
      open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY) {
      return CannotWrite(path, err, plain_ok);
    }
    Tell(path, ErrnoText("cannot open", err));
    return false;
  }
  // What the file is as it is read, for the rewrite to tell whether another
  // process writes it meanwhile.
  struct stat as_read;
  if (fstat(fd.get(), &as_read) != 0) {
    Tell(path, ErrnoText("cannot open", errno));
    return false;
  }
  if (!S_ISREG(as_read.st_mode)) {
    Tell(path, "not a regular file");
    return false;
  }
  const auto size = static_cast<std::uint64_t>(as_read.st_size);
  const FileKind kind = KindOf(fd.get(), size);
  if (kind != FileKind::kRecord) return NotRecord(path, kind, plain_ok);
  // Sizes are signed 32-bit counts: ruvolt never writes a file this long.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    Tell(path, "a file of " + std::to_string(size) +
                   " bytes, more than ruvolt writes" + kLeftAlone);
    return false;
  }

  std::vector<std::uint8_t> former(static_cast<std::size_t>(size));
  if (!ReadAll(fd.get(), former.data(), former.size())) {
    Tell(path, std::string("cannot read the file") + kLeftAlone);
    return false;
  }
  RecFile header;
  std::optional<Fault> fault = ParseRecHeader(former, &header);
  std::vector<std::uint8_t> content;
  if (!fault.has_value() && header.content_size <= rec::kMaxContent) {
    content.reserve(header.content_size);
  }
  if (!fault.has_value()) {
    fault = DecodeCheckedRec(
        former, header, [&content](std::span<const std::uint8_t> piece) {
          content.insert(content.end(), piece.begin(), piece.end());
          return true;
        });
  }
  if (fault.has_value()) {
    Tell(path, fault->Text() + kLeftAlone);
    return false;
  }
  return Rewrite(path, fd.get(), as_read, former, content);
}

}  // namespace dump
