// Recognising input files, and the header and stream of a record file.
#include "dump/recfile.h"

#include <algorithm>
#include <string>

#include "compress/decode.h"
#include "format/btf.h"
#include "format/recfile.h"

namespace dump {
namespace {

namespace btf = format::btf;
namespace rec = format::rec;

// Tells the kinds of input file apart by their first bytes, then reads a record file's header and
// judges or decodes the stream behind it. The header functions fill a RecFile, and the stream
// functions rely on its sizes, so the header must be read first. The content size from the header
// serves both as the decoding limit and as the size the stream must reach. Stream offsets are
// shifted by the header size, so that faults give positions in the file.
const char kCantRead[] = "cannot read the file";

std::string StreamFaultText(const compress::DecodeResult& r) {
  return std::string("compressed stream: ") +
         compress::DecodeStatusText(r.status);
}

}  // namespace

FileKind DetectKind(std::span<const std::uint8_t> content) {
  const std::span<const std::uint8_t> head =
      content.first(std::min<std::size_t>(content.size(), rec::kMagicSize));
  if (head.empty()) return FileKind::kEmpty;
  // The BTF mark is tried first, so a head that would fit both kinds counts as BTF. The size test
  // keeps MarkOf from seeing less than a whole mark.
  if (head.size() >= btf::kMarkSize && btf::MarkOf(head) != btf::Mark::kBad) {
    return FileKind::kBtf;
  }
  if (rec::MagicOf(head) != rec::Magic::kNone) return FileKind::kRecord;
  return FileKind::kNeither;
}

FileKind DetectKind(const InputFile& in) {
  std::uint8_t head[rec::kMagicSize];
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), sizeof head));
  // For an empty file n is 0 and ReadAt succeeds without reading, so the other overload answers
  // kEmpty.
  if (!in.ReadAt(0, head, n)) return FileKind::kNeither;
  return DetectKind({head, n});
}

std::optional<Fault> ParseRecHeader(std::span<const std::uint8_t> content,
                                    RecFile* r) {
  // Must come before the fields are read; on this fault *r is left untouched. The magic is not
  // verified here: anything but kSysProc just leaves sysproc false.
  if (content.size() < static_cast<std::size_t>(rec::kHeaderSize)) {
    return Fault{"file ends inside the content size", rec::kSizeOff};
  }
  r->sysproc = rec::MagicOf(content) == rec::Magic::kSysProc;
  r->content_size = rec::ContentSize(content);
  r->file_size = content.size();
  r->stream_len = content.size() - rec::kHeaderSize;
  return std::nullopt;
}

std::optional<Fault> ReadRecHeader(const InputFile& in, RecFile* r) {
  std::uint8_t h[rec::kHeaderSize];
  if (in.size() < sizeof h) {
    return Fault{"file ends inside the content size", rec::kSizeOff};
  }
  if (!in.ReadAt(0, h, sizeof h)) return Fault{kCantRead, 0};
  // Cannot fail, as h is exactly one header long. It sees no more than that and sets stream_len to
  // 0, so both sizes are set again below from the real file.
  ParseRecHeader(h, r);
  r->file_size = in.size();
  r->stream_len = in.size() - sizeof h;
  return std::nullopt;
}

namespace {

std::optional<Fault> SizeFault(const RecFile& r) {
  // Exactly kMaxContent still passes.
  if (r.content_size <= rec::kMaxContent) return std::nullopt;
  return Fault{"content size " + std::to_string(r.content_size) +
                   " is more than the " + std::to_string(rec::kMaxContent) +
                   " bytes ruvolt handles",
               rec::kSizeOff};
}

// What is wrong with a stream that ended as d says; the content size is
// the limit the stream was read with.
std::optional<Fault> OutcomeFault(const compress::DecodeResult& d,
                                  const RecFile& r) {
  const std::string size = std::to_string(r.content_size);
  // A token at stream offset 10 is reported at kHeaderSize + 10.
  const std::uint64_t at = rec::kHeaderSize + d.offset;
  // Handled apart from the other statuses so that the message can name the content size that was
  // exceeded.
  if (d.status == compress::DecodeStatus::kOverLimit) {
    return Fault{"stream decodes to more than the content size " + size, at};
  }
  if (d.status != compress::DecodeStatus::kOk) {
    return Fault{StreamFaultText(d), at};
  }
  // Each token was sound, so the fault is placed at the size field and not in the stream.
  if (d.size != r.content_size) {
    return Fault{"stream decodes to " + std::to_string(d.size) +
                     " bytes, content size says " + size,
                 rec::kSizeOff};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Fault> CheckRecStream(const InputFile& in, const RecFile& r) {
  // Done before any decoding, because the content size is about to become the limit.
  if (auto f = SizeFault(r)) return f;
  FileSource src(in, rec::kHeaderSize, r.stream_len);
  // The content size is the limit: a stream that would produce more is
  // stopped at the token that goes beyond it.
  const compress::DecodeResult m =
      compress::MeasureStream(&src, r.content_size);
  // Must be asked before the outcome is judged: a failed read looks like the end of the stream and
  // would otherwise be blamed on the data as a truncated or short stream.
  if (src.failed()) return Fault{kCantRead, rec::kHeaderSize};
  return OutcomeFault(m, r);
}

// The content must hold at least a whole header, or subspan has no valid start. Pieces reach the
// sink before the end of the stream is known, so a fault can follow content already handed over,
// and the caller must be ready to drop it.
std::optional<Fault> DecodeCheckedRec(std::span<const std::uint8_t> content,
                                      const RecFile& r,
                                      const ContentSink& sink) {
  if (auto f = SizeFault(r)) return f;
  compress::MemorySource src(content.subspan(rec::kHeaderSize));
  compress::StreamReader reader(&src, r.content_size);
  // An empty piece means the end or a fault; the reader's result, judged after the loop, tells
  // which.
  for (auto piece = reader.Read(); !piece.empty(); piece = reader.Read()) {
    if (!sink(piece)) return Fault{"the content could not be kept", 0};
  }
  return OutcomeFault(reader.result(), r);
}

std::optional<Fault> DecodeRec(const InputFile& in, const RecFile& r,
                               const ContentSink& sink) {
  FileSource src(in, rec::kHeaderSize, r.stream_len);
  compress::StreamReader reader(&src, r.content_size);
  for (auto piece = reader.Read(); !piece.empty(); piece = reader.Read()) {
    // Unlike in DecodeCheckedRec, a sink that refuses a piece yields no fault here. The caller has
    // to learn of it from the sink, since nullopt alone does not prove that all the content was
    // delivered.
    if (!sink(piece)) return std::nullopt;
  }
  if (src.failed()) return Fault{kCantRead, rec::kHeaderSize};
  const compress::DecodeResult& d = reader.result();
  if (d.status != compress::DecodeStatus::kOk || d.size != r.content_size) {
    return Fault{StreamFaultText(d), rec::kHeaderSize + d.offset};
  }
  return std::nullopt;
}

}  // namespace dump
