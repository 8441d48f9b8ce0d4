// Buffered input and output over POSIX descriptors.
#include "builder/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace builder {
namespace {

FileId IdOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// Opening used O_NONBLOCK only so that the open itself cannot hang; reads
// and writes are to wait as usual.
void ClearNonBlock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

bool IdOfPath(const char* path, FileId* id) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *id = IdOf(st);
  return true;
}

bool InFile::Open(const char* path) {
  Close();
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  ClearNonBlock(fd);
  fd_ = fd;
  size_ = st.st_size;
  id_ = IdOf(st);
  pos_ = len_ = 0;
  return true;
}

void InFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pos_ = len_ = 0;
}

int InFile::ReadSome(std::uint8_t* dst, int count) {
  for (;;) {
    ssize_t r = read(fd_, dst, static_cast<std::size_t>(count));
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return -1;
  }
}

int InFile::Read(std::uint8_t* dst, int count) {
  int got = 0;
  while (got < count) {
    if (pos_ < len_) {
      int n = std::min(len_ - pos_, count - got);
      std::memcpy(dst + got, buf_ + pos_, static_cast<std::size_t>(n));
      pos_ += n;
      got += n;
      continue;
    }
    // Large reads bypass the buffer.
    int r = count - got >= kBufSize ? ReadSome(dst + got, count - got)
                                    : ReadSome(buf_, kBufSize);
    if (r <= 0) break;
    if (count - got >= kBufSize) {
      got += r;
    } else {
      pos_ = 0;
      len_ = r;
    }
  }
  return got;
}

bool OutFile::Open(const char* path) {
  Abandon();
  created_ = truncated_ = false;
  // Without O_TRUNC: an existing file stays whole until Truncate.
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL: only a file this run really made counts as created; one that
    // another process made in between is opened as an existing file.
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
    created_ = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
      fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        // Something is at the path yet nothing opens: a symbolic link to a
        // file not yet there, which O_EXCL never follows. The file it leads
        // to is made as any open for writing would; whoever made it, it is
        // then emptied like an existing file.
        fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
      }
    }
  }
  if (fd < 0) return false;
  struct stat st;
  // Each entry's flen is patched after its records, so the output must
  // take writes at an earlier offset.
  if (fstat(fd, &st) != 0 || lseek(fd, 0, SEEK_CUR) < 0) {
    close(fd);
    if (created_) unlink(path);
    created_ = false;
    return false;
  }
  ClearNonBlock(fd);
  fd_ = fd;
  id_ = IdOf(st);
  regular_ = S_ISREG(st.st_mode);
  flushed_ = 0;
  len_ = 0;
  return true;
}

bool OutFile::Truncate() {
  if (!regular_ || created_) return true;
  if (ftruncate(fd_, 0) != 0) return false;
  truncated_ = true;
  return true;
}

bool OutFile::WriteAll(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t r = write(fd_, bytes, count);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    bytes += r;
    count -= static_cast<std::size_t>(r);
    flushed_ += r;
  }
  return true;
}

bool OutFile::Flush() {
  if (len_ == 0) return true;
  int n = len_;
  len_ = 0;
  return WriteAll(buf_, static_cast<std::size_t>(n));
}

bool OutFile::Write(const std::uint8_t* bytes, int count) {
  if (count > kBufSize - len_) {
    if (!Flush()) return false;
    if (count >= kBufSize) {
      return WriteAll(bytes, static_cast<std::size_t>(count));
    }
  }
  std::memcpy(buf_ + len_, bytes, static_cast<std::size_t>(count));
  len_ += count;
  return true;
}

bool OutFile::PatchAt(std::int64_t offset, const std::uint8_t* bytes,
                      int count) {
  if (offset >= flushed_) {
    // Still in the buffer: patch it there, no system call.
    std::memcpy(buf_ + (offset - flushed_), bytes,
                static_cast<std::size_t>(count));
    return true;
  }
  // Part of it may still wait in the buffer, which would later overwrite
  // the patch with the old bytes.
  if (offset + count > flushed_ && !Flush()) return false;
  auto n = static_cast<std::size_t>(count);
  while (n > 0) {
    ssize_t r = pwrite(fd_, bytes, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    bytes += r;
    offset += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool OutFile::Close() {
  if (fd_ < 0) return true;
  bool ok = Flush();
  // Some file systems report a failed write only here.
  if (close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok;
}

void OutFile::Abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  len_ = 0;
}

}  // namespace builder
