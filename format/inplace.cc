// The guarded in-place rewrite and its recovery: a rescue file of the
// former bytes that the new content covers, written before the file is
// touched and removed after it holds the new content alone.
#include "format/inplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace format::inplace {
namespace {

using Bytes = std::span<const std::uint8_t>;

// --- the rescue header, all fields little-endian -----------------------------

constexpr std::uint8_t kMagic[8] = {'I', 'P', 'R', 'E', 'S', 'C', 'U', 'E'};
constexpr std::uint32_t kVersion = 1;
enum : std::size_t {
  kMagicOff = 0,
  kVersionOff = 8,      // u32
  kHeaderSizeOff = 12,  // u32, kHeaderSize
  kDevOff = 16,         // u64: the file's device ...
  kInoOff = 24,         // u64: ... and inode
  kFormerSizeOff = 32,  // u64
  kNextSizeOff = 40,    // u64
  kFormerSumOff = 48,   // u64: Checksum of the whole former content
  kNextSumOff = 56,     // u64: Checksum of the new content
  kSavedSumOff = 64,    // u64: Checksum of the saved bytes
  kHeaderSumOff = 72,   // u64: Checksum of the 72 bytes before it
  kHeaderSize = 80,     // the saved bytes follow
};

void StoreLE(std::uint8_t* p, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    p[i] = static_cast<std::uint8_t>(value >> 8 * i);
}

std::uint64_t LoadLE(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{p[i]} << 8 * i;
  return value;
}

struct RescueHeader {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t former_size = 0;
  std::uint64_t next_size = 0;
  std::uint64_t former_sum = 0;
  std::uint64_t next_sum = 0;
  std::uint64_t saved_sum = 0;

  // Bytes of the former content that the rescue holds.
  std::uint64_t saved() const { return std::min(former_size, next_size); }
};

void PutHeader(const RescueHeader& h, std::uint8_t* out) {
  std::memcpy(out + kMagicOff, kMagic, sizeof kMagic);
  StoreLE(out + kVersionOff, kVersion, 4);
  StoreLE(out + kHeaderSizeOff, kHeaderSize, 4);
  StoreLE(out + kDevOff, h.dev, 8);
  StoreLE(out + kInoOff, h.ino, 8);
  StoreLE(out + kFormerSizeOff, h.former_size, 8);
  StoreLE(out + kNextSizeOff, h.next_size, 8);
  StoreLE(out + kFormerSumOff, h.former_sum, 8);
  StoreLE(out + kNextSumOff, h.next_sum, 8);
  StoreLE(out + kSavedSumOff, h.saved_sum, 8);
  StoreLE(out + kHeaderSumOff, Checksum(Bytes(out, kHeaderSumOff)), 8);
}

// False for anything but a complete, undamaged header of this version.
bool GetHeader(Bytes in, RescueHeader* h) {
  if (in.size() < kHeaderSize) return false;
  const std::uint8_t* p = in.data();
  if (std::memcmp(p + kMagicOff, kMagic, sizeof kMagic) != 0 ||
      LoadLE(p + kVersionOff, 4) != kVersion ||
      LoadLE(p + kHeaderSizeOff, 4) != kHeaderSize ||
      LoadLE(p + kHeaderSumOff, 8) != Checksum(in.first(kHeaderSumOff))) {
    return false;
  }
  h->dev = LoadLE(p + kDevOff, 8);
  h->ino = LoadLE(p + kInoOff, 8);
  h->former_size = LoadLE(p + kFormerSizeOff, 8);
  h->next_size = LoadLE(p + kNextSizeOff, 8);
  h->former_sum = LoadLE(p + kFormerSumOff, 8);
  h->next_sum = LoadLE(p + kNextSumOff, 8);
  h->saved_sum = LoadLE(p + kSavedSumOff, 8);
  return true;
}

// A rescue shorter than its header whose bytes are those that every header
// begins with: the kill came before the header was complete.
bool IsCutHeader(Bytes in) {
  if (in.size() >= kHeaderSize) return false;
  const std::size_t n = std::min(in.size(), sizeof kMagic);
  return std::equal(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n),
                    kMagic);
}

// --- pause points of the test build ------------------------------------------

#ifdef INPLACE_PAUSE_HOOKS
// Test builds only: the process stops itself (SIGSTOP) at the point named
// by INPLACE_PAUSE_AT, in the rewrite of the path INPLACE_PAUSE_PATH (of
// every path when it is not set), so that a test can act on it there.
// Inside the two writes ("rescuing", "writing") it stops after
// INPLACE_PAUSE_BYTES bytes.
// Per thread: rewrites of several files may be under way at once.
thread_local const char* pause_path = nullptr;  // of the Replace under way
bool PauseHere(const char* point) {
  const char* at = std::getenv("INPLACE_PAUSE_AT");
  const char* only = std::getenv("INPLACE_PAUSE_PATH");
  return point != nullptr && at != nullptr && std::strcmp(at, point) == 0 &&
         (only == nullptr ||
          (pause_path != nullptr && std::strcmp(only, pause_path) == 0));
}
void Pause(const char* point) {
  if (PauseHere(point)) raise(SIGSTOP);
}
std::size_t PauseOffset(const char* point) {
  if (!PauseHere(point)) return std::numeric_limits<std::size_t>::max();
  const char* bytes = std::getenv("INPLACE_PAUSE_BYTES");
  return bytes == nullptr ? 0 : std::strtoul(bytes, nullptr, 10);
}
void PauseIn(const char* path) { pause_path = path; }
#else
void PauseIn(const char*) {}
void Pause(const char*) {}
constexpr std::size_t PauseOffset(const char*) {
  return std::numeric_limits<std::size_t>::max();
}
#endif

// --- descriptors and whole writes --------------------------------------------

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // False when close reports a failure (a write that did not reach the
  // file after all).
  bool Close() {
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// Writes the parts (one or two) one after another from offset 0 with one
// call, continuing short writes. *done counts the bytes that reached the
// file, also when a later call fails. In the test build it may pause after
// some bytes (`point`).
bool WriteFromStart(int fd, std::initializer_list<Bytes> parts,
                    const char* point, std::size_t* done) {
  assert(parts.size() <= 2);
  std::size_t total = 0;
  for (Bytes part : parts) total += part.size();
  std::size_t pause_at = PauseOffset(point);
  *done = 0;
  while (*done < total) {
    if (*done == pause_at) {
      Pause(point);
      pause_at = std::numeric_limits<std::size_t>::max();
    }
    const std::size_t end =
        pause_at > *done && pause_at < total ? pause_at : total;
    iovec iov[2];
    int count = 0;
    std::size_t at = 0;  // offset of the part in hand
    for (Bytes part : parts) {
      const std::size_t from = std::max(at, *done);
      const std::size_t to = std::min(at + part.size(), end);
      if (from < to) {
        // iovec's base is not const, but pwritev only reads through it.
        iov[count++] = {const_cast<std::uint8_t*>(part.data() + (from - at)),
                        to - from};
      }
      at += part.size();
    }
    const ssize_t n = pwritev(fd, iov, count, static_cast<off_t>(*done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    *done += static_cast<std::size_t>(n);
  }
  if (*done == pause_at) Pause(point);
  return true;
}

bool ReadWhole(int fd, std::size_t size, std::vector<std::uint8_t>* out) {
  out->resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n =
        pread(fd, out->data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out->resize(got);
  return true;
}

// Opening with O_NONBLOCK cannot hang on a FIFO; reads and writes are to
// wait as usual afterwards.
void ClearNonBlock(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// --- the rescue file ---------------------------------------------------------

enum class Made { kYes, kBusy, kNo };

// The rescue of one Replace: made before the file is touched, removed once
// the file is in a state that needs it no more.
class Rescue {
 public:
  Made Make(const char* path, const struct stat& as_read, Bytes former,
            Bytes next) {
    path_ = RescuePath(path);
    Descriptor fd(open(path_.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
    if (!fd.ok()) return errno == EEXIST ? Made::kBusy : Made::kNo;
    made_ = true;
    RescueHeader h;
    h.dev = static_cast<std::uint64_t>(as_read.st_dev);
    h.ino = static_cast<std::uint64_t>(as_read.st_ino);
    h.former_size = former.size();
    h.next_size = next.size();
    const Bytes saved = former.first(h.saved());
    h.former_sum = Checksum(former);
    h.next_sum = Checksum(next);
    h.saved_sum = Checksum(saved);
    std::uint8_t header[kHeaderSize];
    PutHeader(h, header);
    std::size_t done = 0;
    const bool written =
        WriteFromStart(fd.get(), {Bytes(header), saved}, "rescuing", &done);
    if (!fd.Close() || !written) {
      // Too little room or no right to write it: go on unguarded.
      const int saved_errno = errno;
      Remove();
      errno = saved_errno;
      return Made::kNo;
    }
    return Made::kYes;
  }

  bool made() const { return made_; }

  // Keeps errno: the caller may still report the failure that led here.
  void Remove() {
    if (!made_) return;
    const int saved_errno = errno;
    unlink(path_.c_str());
    made_ = false;
    errno = saved_errno;
  }

 private:
  std::string path_;
  bool made_ = false;
};

bool SameTimes(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Another process wrote the file (or changed its size, mode or owner)
// after `as_read`, or the content read was not the whole file.
bool ChangedSince(int fd, const struct stat& as_read, std::size_t read) {
  struct stat now;
  if (fstat(fd, &now) != 0) return true;
  return now.st_size != as_read.st_size ||
         static_cast<std::uint64_t>(now.st_size) != read ||
         !SameTimes(now.st_mtim, as_read.st_mtim) ||
         !SameTimes(now.st_ctim, as_read.st_ctim);
}

// Puts the former content back over the `changed` bytes at the start that
// the rewrite replaced, and the former length where it differs. Only
// replaced bytes are written, so a hole that the rewrite never reached
// needs no space now.
bool RestoreFormer(int fd, Bytes former, std::size_t changed) {
  const std::size_t count = std::min(changed, former.size());
  std::size_t done = 0;
  if (count > 0 && !WriteFromStart(fd, {former.first(count)}, nullptr, &done)) {
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const auto size = static_cast<off_t>(former.size());
  return st.st_size == size || ftruncate(fd, size) == 0;
}

// --- recovery ----------------------------------------------------------------

// fsync where the file system has it; a file system that cannot sync has
// nothing better to offer.
bool Sync(int fd) {
  return fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
}

RecoverResult Failed() { return {Recovery::kFailed, errno}; }

RecoverResult RemoveRescue(const std::string& rescue, Recovery outcome) {
  if (unlink(rescue.c_str()) != 0) return Failed();
  return {outcome, 0};
}

// The file holds the new content, perhaps with the former tail behind it.
RecoverResult Finish(int fd, const std::string& rescue, const RescueHeader& h,
                     std::size_t size) {
  if (size > h.next_size &&
      ftruncate(fd, static_cast<off_t>(h.next_size)) != 0) {
    return Failed();
  }
  if (!Sync(fd)) return Failed();
  return RemoveRescue(rescue, Recovery::kFinished);
}

// Puts the saved bytes back and cuts the file to its former size, once the
// result is known to be the former content.
RecoverResult Undo(int fd, const std::string& rescue, const RescueHeader& h,
                   Bytes saved, std::vector<std::uint8_t>* file) {
  const std::size_t size = file->size();
  if (size < h.former_size) return {Recovery::kMismatch, 0};
  const bool same = std::equal(saved.begin(), saved.end(), file->begin());
  std::copy(saved.begin(), saved.end(), file->begin());
  if (Checksum(Bytes(*file).first(h.former_size)) != h.former_sum) {
    return {Recovery::kMismatch, 0};
  }
  std::size_t done = 0;
  if (!same && !WriteFromStart(fd, {saved}, nullptr, &done)) return Failed();
  if (size != h.former_size &&
      ftruncate(fd, static_cast<off_t>(h.former_size)) != 0) {
    return Failed();
  }
  if (!Sync(fd)) return Failed();
  return RemoveRescue(rescue, Recovery::kUndone);
}

}  // namespace

sigset_t TerminatingSignals() {
  sigset_t set;
  sigfillset(&set);
  // Cannot be caught or blocked.
  sigdelset(&set, SIGKILL);
  sigdelset(&set, SIGSTOP);
  // Faults of the instruction in hand.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) {
    sigdelset(&set, sig);
  }
  // Their default action does not end the process.
  for (int sig :
       {SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH}) {
    sigdelset(&set, sig);
  }
  return set;
}

SignalsDeferred::SignalsDeferred() {
  const sigset_t set = TerminatingSignals();
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

SignalsDeferred::~SignalsDeferred() {
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

std::string RescuePath(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  std::string rescue(path, static_cast<std::size_t>(name - path));
  rescue += '.';
  rescue += name;
  rescue += ".rescue";
  return rescue;
}

bool IsRescue(Bytes content) {
  return content.size() >= sizeof kMagic &&
         std::memcmp(content.data(), kMagic, sizeof kMagic) == 0;
}

std::uint64_t RescueBytes(std::uint64_t former, std::uint64_t next) {
  return kHeaderSize + std::min(former, next);
}

bool HasRescue(const char* path) {
  struct stat st;
  return lstat(RescuePath(path).c_str(), &st) == 0;
}

Result Replace(const char* path, int fd, const struct stat& as_read,
               Bytes former, Bytes next) {
  SignalsDeferred deferred;
  PauseIn(path);
  Pause("begin");
  Result result;
  Rescue rescue;
  if (rescue.Make(path, as_read, former, next) == Made::kBusy) {
    result.failure = Failure::kBusy;
    result.errnum = EEXIST;
    return result;
  }
  result.guarded = rescue.made();
  Pause("rescued");
  // As late as possible: a writer that comes after this check and before
  // the rewrite ends is not seen.
  if (ChangedSince(fd, as_read, former.size())) {
    rescue.Remove();
    result.failure = Failure::kChanged;
    return result;
  }

  std::size_t changed = 0;
  if (next.size() > former.size()) {
    // Reserve the new length first: a full disk or a size limit is then met
    // before any byte has changed.
    if (const int e = posix_fallocate(fd, 0, static_cast<off_t>(next.size()));
        e != 0) {
      result.failure = Failure::kWrite;
      result.errnum = e;
    }
  }
  if (result.failure == Failure::kNone &&
      !WriteFromStart(fd, {next}, "writing", &changed)) {
    result.failure = Failure::kWrite;
    result.errnum = errno;
  }
  Pause("written");
  if (result.failure == Failure::kNone &&
      ftruncate(fd, static_cast<off_t>(next.size())) != 0) {
    result.failure = Failure::kTruncate;
    result.errnum = errno;
  }
  Pause("truncated");
  if (result.failure != Failure::kNone) {
    result.restored = RestoreFormer(fd, former, changed);
    if (!result.restored) result.restore_errnum = errno;
  }
  // A file that could not be put back keeps its rescue for Recover.
  if (result.restored) rescue.Remove();
  return result;
}

RecoverResult Recover(const char* path) {
  SignalsDeferred deferred;
  const std::string rescue = RescuePath(path);
  Descriptor rfd(
      open(rescue.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!rfd.ok()) {
    return errno == ENOENT ? RecoverResult{Recovery::kNothing, 0} : Failed();
  }
  struct stat rst;
  if (fstat(rfd.get(), &rst) != 0) return Failed();
  // No rescue holds more than a header and 4 GiB of saved bytes.
  if (!S_ISREG(rst.st_mode) ||
      static_cast<std::uint64_t>(rst.st_size) > kHeaderSize + (1ull << 32)) {
    return {Recovery::kNotOurs, 0};
  }
  std::vector<std::uint8_t> kept;
  if (!ReadWhole(rfd.get(), static_cast<std::size_t>(rst.st_size), &kept)) {
    return Failed();
  }
  rfd.Close();

  RescueHeader h;
  if (!GetHeader(kept, &h)) {
    if (IsCutHeader(kept)) return RemoveRescue(rescue, Recovery::kUntouched);
    return {Recovery::kNotOurs, 0};
  }
  const std::uint64_t whole = kHeaderSize + h.saved();
  if (kept.size() < whole) return RemoveRescue(rescue, Recovery::kUntouched);
  const Bytes saved = Bytes(kept).subspan(kHeaderSize);
  if (kept.size() > whole || Checksum(saved) != h.saved_sum) {
    return {Recovery::kNotOurs, 0};
  }

  Descriptor fd(open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return Failed();
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Failed();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != h.dev ||
      static_cast<std::uint64_t>(st.st_ino) != h.ino) {
    return {Recovery::kNotOurs, 0};
  }
  ClearNonBlock(fd.get());
  std::vector<std::uint8_t> file;
  if (!ReadWhole(fd.get(), static_cast<std::size_t>(st.st_size), &file)) {
    return Failed();
  }
  // The rewrite never makes the file longer than the longer of its two
  // contents: more is someone else's, which neither way back may cut.
  if (file.size() > std::max(h.former_size, h.next_size)) {
    return {Recovery::kMismatch, 0};
  }
  if (file.size() >= h.next_size &&
      Checksum(Bytes(file).first(h.next_size)) == h.next_sum) {
    return Finish(fd.get(), rescue, h, file.size());
  }
  return Undo(fd.get(), rescue, h, saved, &file);
}

std::uint64_t Checksum(Bytes bytes) {
  constexpr std::uint64_t k1 = 0x9E3779B185EBCA87;
  constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4F;
  constexpr std::uint64_t k3 = 0x165667B19E3779F9;
  constexpr std::uint64_t k4 = 0x85EBCA77C2B2AE63;
  constexpr std::uint64_t k5 = 0x27D4EB2F165667C5;
  auto round = [](std::uint64_t acc, std::uint64_t word) {
    return std::rotl(acc + word * k2, 31) * k1;
  };
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  std::uint64_t h = k5;
  if (left >= 32) {
    std::uint64_t lane[4] = {k1 + k2, k2, 0, 0 - k1};
    for (; left >= 32; left -= 32, p += 32) {
      for (int i = 0; i < 4; ++i)
        lane[i] = round(lane[i], LoadLE(p + 8 * i, 8));
    }
    h = std::rotl(lane[0], 1) + std::rotl(lane[1], 7) + std::rotl(lane[2], 12) +
        std::rotl(lane[3], 18);
    for (std::uint64_t l : lane) h = (h ^ round(0, l)) * k1 + k4;
  }
  h += bytes.size();
  for (; left >= 8; left -= 8, p += 8) {
    h = std::rotl(h ^ round(0, LoadLE(p, 8)), 27) * k1 + k4;
  }
  if (left >= 4) {
    h = std::rotl(h ^ LoadLE(p, 4) * k1, 23) * k2 + k3;
    left -= 4;
    p += 4;
  }
  for (; left > 0; --left, ++p) h = std::rotl(h ^ *p * k5, 11) * k1;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= k3;
  return h ^ h >> 32;
}

}  // namespace format::inplace
