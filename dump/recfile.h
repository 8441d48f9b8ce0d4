// Compressed record files as ruvolt writes them: three magic words, the
// content size, then the compressed stream of the content up to the end of
// the file.
#ifndef DUMP_RECFILE_H_
#define DUMP_RECFILE_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "dump/fault.h"
#include "dump/files.h"

namespace dump {

enum class FileKind { kBtf, kRecord, kNeither };

// By the first bytes alone: an entry mark or an end mark makes a BTF file,
// the twelve magic characters in either form a compressed record file.
FileKind DetectKind(const InputFile& in);

// ruvolt handles no larger content, so a larger size field is a fault.
inline constexpr std::uint32_t kMaxRecContent = 1073741816;

struct RecFile {
  bool sysproc = false;  // the magic begins with a small r
  std::uint32_t content_size = 0;
  std::uint64_t stream_len = 0;
  std::uint64_t file_size = 0;
};

// The header of a file that DetectKind took for a record file.
std::optional<Fault> ReadRecHeader(const InputFile& in, RecFile* rec);

// The stream decodes without fault to exactly the content size. Nothing is
// allocated for the content.
std::optional<Fault> CheckRecStream(const InputFile& in, const RecFile& rec);

// The content, for a file that has passed CheckRecStream.
std::optional<Fault> DecodeRec(const InputFile& in, const RecFile& rec,
                               std::vector<std::uint8_t>* content);

}  // namespace dump

#endif  // DUMP_RECFILE_H_
