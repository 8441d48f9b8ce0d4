// Compressed record files as ruvolt writes them: three magic words, the
// content size, then the compressed stream of the content up to the end of
// the file.
#ifndef DUMP_RECFILE_H_
#define DUMP_RECFILE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "dump/fault.h"
#include "dump/files.h"

namespace dump {

enum class FileKind { kBtf, kRecord, kNeither, kEmpty };

// By the first bytes alone: an entry mark or an end mark makes a BTF file,
// the twelve magic characters in either form a compressed record file.
FileKind DetectKind(const InputFile& in);
FileKind DetectKind(std::span<const std::uint8_t> content);

struct RecFile {
  bool sysproc = false;  // the magic begins with a small r
  std::uint32_t content_size = 0;
  std::uint64_t stream_len = 0;
  std::uint64_t file_size = 0;
};

// The header of a file that DetectKind took for a record file.
std::optional<Fault> ReadRecHeader(const InputFile& in, RecFile* rec);
// The same from the whole content of such a file.
std::optional<Fault> ParseRecHeader(std::span<const std::uint8_t> content,
                                    RecFile* rec);

// The stream decodes without fault to exactly the content size, which is
// no more than ruvolt handles. Nothing is produced.
std::optional<Fault> CheckRecStream(const InputFile& in, const RecFile& rec);

// Receives the content piece by piece; false stops the decoding.
using ContentSink = std::function<bool(std::span<const std::uint8_t> piece)>;

// Decodes the stream of a file that has passed CheckRecStream into sink.
// A fault only if the stream does not give the content after all (the file
// changed meanwhile); nothing when the sink stopped it.
std::optional<Fault> DecodeRec(const InputFile& in, const RecFile& rec,
                               const ContentSink& sink);

// Decodes the stream of a record file held whole in memory (content) into
// sink, with the checks of CheckRecStream and its faults: the content is
// good only when this gives no fault. A sink that stops the decoding gives
// a fault too.
std::optional<Fault> DecodeCheckedRec(std::span<const std::uint8_t> content,
                                      const RecFile& rec,
                                      const ContentSink& sink);

}  // namespace dump

#endif  // DUMP_RECFILE_H_
