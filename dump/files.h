// The input file being looked at and the output files of extract, each
// owning its descriptor, and a compressed stream read from the input.
#ifndef DUMP_FILES_H_
#define DUMP_FILES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compress/decode.h"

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

// len bytes of in from off, handed to a stream reader 64 KiB at a time.
class FileSource final : public compress::StreamSource {
 public:
  FileSource(const InputFile& in, std::uint64_t off, std::uint64_t len);
  std::span<const std::uint8_t> Next() override;
  // A read of the file failed; the stream then looked used up.
  bool failed() const { return failed_; }

 private:
  const InputFile& in_;
  std::uint64_t off_;
  std::uint64_t len_;
  std::uint64_t pos_ = 0;
  std::vector<std::uint8_t> buf_;
  bool failed_ = false;
};

// Whether path names a directory (through links); false with the reason in
// *why.
bool IsDirectory(const std::string& path, std::string* why);

// A file that extract creates. Unless told to replace, it never does: a
// path that exists (a dangling link included) is refused. When told to, it
// writes a new file beside the path and renames it over the path once it
// is whole, so that what was there stays until then and a link there is
// replaced, never written through. Unless Commit succeeds, the destructor
// removes what was written, so no partial output is left.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False with the reason in *why; *exists tells a refusal to overwrite
  // from other failures.
  bool Create(const std::string& path, bool replace, bool* exists,
              std::string* why);
  bool Write(const void* bytes, std::size_t n, std::string* why);
  // Closes the file and keeps it at its path.
  bool Commit(std::string* why);
  // Closes the file and removes it at once.
  void Discard();

 private:
  int fd_ = -1;
  std::string path_;
  std::string written_;  // where the bytes go: path_, or the file beside it
};

}  // namespace dump

#endif  // DUMP_FILES_H_
