// Descriptor-owning input and output files.
#include "dump/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace dump {
namespace {

// Wraps POSIX descriptors so that each is closed by its owner and each failure comes back as false
// with a reason. Input is opened once, its size noted, and then read by position, which lets a
// FileSource hand out a range of it in pieces. Output goes from Create through Write to Commit; an
// open descriptor in OutputFile marks a file not yet committed, and the destructor removes such a
// file.
std::string ErrnoText(const char* what, int err) {
  return std::string(what) + " (" + std::strerror(err) + ")";
}

}  // namespace

FileSource::FileSource(const InputFile& in, std::uint64_t off,
                       std::uint64_t len)
    : in_(in), off_(off), len_(len), buf_(64 * 1024) {}

// The span points into buf_, so the next call overwrites it. A range of 100000 bytes comes as
// 65536, then 34464, then empty.
std::span<const std::uint8_t> FileSource::Next() {
  if (failed_ || pos_ == len_) return {};
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>(buf_.size(), len_ - pos_));
  if (!in_.ReadAt(off_ + pos_, buf_.data(), n)) {
    failed_ = true;
    return {};
  }
  pos_ += n;
  return {buf_.data(), n};
}

bool IsDirectory(const std::string& path, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = ErrnoText("cannot open", errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "not a directory";
    return false;
  }
  return true;
}

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

// After a refusal the descriptor may still be open; the destructor closes it.
bool InputFile::Open(const std::string& path, std::string* why) {
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; it is
  // refused below like every other file that is not regular.
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    *why = ErrnoText("cannot open", errno);
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    *why = ErrnoText("cannot open", errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Loops because pread may return fewer bytes than asked. It leaves the descriptor's own position
// alone, so readers of different ranges do not disturb each other.
bool InputFile::ReadAt(std::uint64_t off, void* buf, std::size_t n) const {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = pread(fd_, p, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    // 0 means the file has shrunk since it was opened.
    if (got <= 0) return false;
    auto g = static_cast<std::size_t>(got);
    p += g;
    n -= g;
    off += g;
  }
  return true;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  // This guard also protects a file that was already there: when Create refuses it, written_ holds
  // its path but fd_ is negative, so nothing is unlinked.
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  unlink(written_.c_str());
}

namespace {

// O_EXCL refuses any existing name and never follows a link.
int CreateNew(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
              0666);
}

// A name beside path that nothing has: ".NAME.btfdump-PID-N" in its
// directory.
std::string Beside(const std::string& path, unsigned n) {
  // "a/b.txt" with process 42 and n 0 gives "a/.b.txt.btfdump-42-0". Staying in the same directory
  // matters because rename cannot move a file across file systems.
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name) + "." + path.substr(name) + ".btfdump-" +
         std::to_string(getpid()) + "-" + std::to_string(n);
}

}  // namespace

bool OutputFile::Create(const std::string& path, bool replace, bool* exists,
                        std::string* why) {
  *exists = false;
  path_ = path;
  written_ = path;
  if (!replace) {
    fd_ = CreateNew(path);
    *exists = fd_ < 0 && errno == EEXIST;
  } else {
    // A directory cannot be replaced by a file: told now, not after the
    // whole output has been written.
    struct stat st;
    // lstat, not stat: a link to a directory is not refused here, as the rename replaces the link
    // itself.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      *why = ErrnoText("cannot replace", EISDIR);
      return false;
    }
    // Only a name already taken is worth another try; any other error would meet the next name
    // too.
    for (unsigned n = 0; fd_ < 0 && n < 100; ++n) {
      written_ = Beside(path, n);
      fd_ = CreateNew(written_);
      if (fd_ < 0 && errno != EEXIST) break;
    }
  }
  if (fd_ < 0) {
    *why = *exists ? "already exists, not overwritten"
                   : ErrnoText("cannot create", errno);
    return false;
  }
  return true;
}

bool OutputFile::Write(const void* bytes, std::size_t n, std::string* why) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (n > 0) {
    ssize_t put = write(fd_, p, n);
    if (put < 0 && errno == EINTR) continue;
    // A write that takes nothing without an error is reported as a full disk, which also keeps the
    // loop from spinning.
    if (put <= 0) {
      *why = ErrnoText("cannot write", put < 0 ? errno : ENOSPC);
      return false;
    }
    auto u = static_cast<std::size_t>(put);
    p += u;
    n -= u;
  }
  return true;
}

bool OutputFile::Commit(std::string* why) {
  int fd = fd_;
  // Cleared first, so that the destructor neither closes the descriptor again nor unlinks the file
  // now kept. The failure paths below must therefore unlink it themselves.
  fd_ = -1;
  // The result counts: some file systems report a failed write only at close. It comes before the
  // rename, so such a failure leaves the old file in place.
  if (close(fd) != 0) {
    *why = ErrnoText("cannot write", errno);
    unlink(written_.c_str());
    return false;
  }
  if (written_ != path_ && rename(written_.c_str(), path_.c_str()) != 0) {
    *why = ErrnoText("cannot replace", errno);
    unlink(written_.c_str());
    return false;
  }
  return true;
}

}  // namespace dump
