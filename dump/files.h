// The input file being looked at and the output files of extract, each
// owning its descriptor.
#ifndef DUMP_FILES_H_
#define DUMP_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace dump {

// A regular file open for reading at any offset.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // False with the reason in *why. Anything but a regular file is refused,
  // and a FIFO is never waited on.
  bool Open(const std::string& path, std::string* why);
  std::uint64_t size() const { return size_; }
  // Exactly n bytes at off; false when they cannot all be had.
  bool ReadAt(std::uint64_t off, void* buf, std::size_t n) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Whether path names a directory (through links); false with the reason in
// *why.
bool IsDirectory(const std::string& path, std::string* why);

// A file that extract creates. It never replaces anything: a path that
// exists (a dangling link included) is refused. Unless Commit succeeds, the
// destructor removes what was written, so no partial output is left.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False with the reason in *why; *exists tells a refusal to overwrite
  // from other failures.
  bool Create(const std::string& path, bool* exists, std::string* why);
  bool Write(const void* bytes, std::size_t n, std::string* why);
  // Closes the file and keeps it.
  bool Commit(std::string* why);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace dump

#endif  // DUMP_FILES_H_
