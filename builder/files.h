// The builder's input and output files: buffered, owned descriptors.
#ifndef BUILDER_FILES_H_
#define BUILDER_FILES_H_

#include <sys/types.h>

#include <cstdint>

namespace builder {

// Device and inode of an open or named file, to tell when two paths are
// one file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Looks the path up (following links); false if it cannot be.
bool IdOfPath(const char* path, FileId* id);

// A regular file open for reading, read through a buffer.
class InFile {
 public:
  InFile() = default;
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;
  ~InFile() { Close(); }

  // Opens without ever blocking (a FIFO with no writer, a device) and keeps
  // the file only if it is regular.
  bool Open(const char* path);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Size and identity as found when opened.
  std::int64_t Size() const { return size_; }
  FileId Id() const { return id_; }

  // Reads up to count bytes; fewer only at the end of the file or on error.
  int Read(std::uint8_t* dst, int count);

 private:
  static constexpr int kBufSize = 64 * 1024;
  int ReadSome(std::uint8_t* dst, int count);

  int fd_ = -1;
  std::int64_t size_ = 0;
  FileId id_;
  int pos_ = 0;  // next byte of buf_ to hand out
  int len_ = 0;  // bytes held in buf_
  std::uint8_t buf_[kBufSize] = {};
};

// The BTF file being written: front to back through a buffer, with
// overwrites of bytes already written (the flen patches).
class OutFile {
 public:
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() { Abandon(); }

  // Opens for writing, creating the file if there is none, and truncates
  // nothing yet, so that the caller can still refuse the run. Fails also
  // for a file that cannot be overwritten in place (a pipe, a terminal).
  bool Open(const char* path);
  // Empties an existing regular file; other files are written as they are.
  bool Truncate();
  bool IsOpen() const { return fd_ >= 0; }

  FileId Id() const { return id_; }
  // A regular file that this run created or emptied: the only kind of
  // output that a failed run may remove.
  bool Removable() const { return regular_ && (created_ || truncated_); }

  bool Write(const std::uint8_t* bytes, int count);
  bool Flush();
  // Overwrites count bytes at offset, which lie before Tell().
  bool PatchAt(std::int64_t offset, const std::uint8_t* bytes, int count);
  // Bytes written since Open.
  std::int64_t Tell() const { return flushed_ + len_; }

  // Flushes and closes; false if either fails.
  bool Close();
  // Closes at once, dropping what is buffered.
  void Abandon();

 private:
  static constexpr int kBufSize = 64 * 1024;
  bool WriteAll(const std::uint8_t* bytes, std::size_t count);

  int fd_ = -1;
  FileId id_;
  bool regular_ = false;
  bool created_ = false;
  bool truncated_ = false;
  std::int64_t flushed_ = 0;  // bytes handed to the file so far
  int len_ = 0;               // bytes waiting in buf_
  std::uint8_t buf_[kBufSize] = {};
};

}  // namespace builder

#endif  // BUILDER_FILES_H_
