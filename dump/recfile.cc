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

const char kCantRead[] = "cannot read the file";

std::string StreamFaultText(const compress::DecodeResult& r) {
  return std::string("compressed stream: ") +
         compress::DecodeStatusText(r.status);
}

}  // namespace

FileKind DetectKind(const InputFile& in) {
  std::uint8_t head[rec::kMagicSize];
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), sizeof head));
  if (!in.ReadAt(0, head, n)) return FileKind::kNeither;
  if (n >= btf::kMarkSize && btf::MarkOf(head) != btf::Mark::kBad) {
    return FileKind::kBtf;
  }
  if (rec::MagicOf({head, n}) != rec::Magic::kNone) return FileKind::kRecord;
  return FileKind::kNeither;
}

std::optional<Fault> ReadRecHeader(const InputFile& in, RecFile* r) {
  std::uint8_t h[rec::kHeaderSize];
  if (in.size() < sizeof h) {
    return Fault{"file ends inside the content size", rec::kSizeOff};
  }
  if (!in.ReadAt(0, h, sizeof h)) return Fault{kCantRead, 0};
  r->sysproc = rec::MagicOf(h) == rec::Magic::kSysProc;
  r->content_size = rec::ContentSize(h);
  r->file_size = in.size();
  r->stream_len = in.size() - sizeof h;
  return std::nullopt;
}

std::optional<Fault> CheckRecStream(const InputFile& in, const RecFile& r) {
  const std::string size = std::to_string(r.content_size);
  if (r.content_size > rec::kMaxContent) {
    return Fault{"content size " + size + " is more than the " +
                     std::to_string(rec::kMaxContent) + " bytes ruvolt handles",
                 rec::kSizeOff};
  }
  FileSource src(in, rec::kHeaderSize, r.stream_len);
  // The content size is the limit: a stream that would produce more is
  // stopped at the token that goes beyond it.
  const compress::DecodeResult m =
      compress::MeasureStream(&src, r.content_size);
  if (src.failed()) return Fault{kCantRead, rec::kHeaderSize};
  const std::uint64_t at = rec::kHeaderSize + m.offset;
  if (m.status == compress::DecodeStatus::kOverLimit) {
    return Fault{"stream decodes to more than the content size " + size, at};
  }
  if (m.status != compress::DecodeStatus::kOk) {
    return Fault{StreamFaultText(m), at};
  }
  if (m.size != r.content_size) {
    return Fault{"stream decodes to " + std::to_string(m.size) +
                     " bytes, content size says " + size,
                 rec::kSizeOff};
  }
  return std::nullopt;
}

std::optional<Fault> DecodeRec(const InputFile& in, const RecFile& r,
                               const ContentSink& sink) {
  FileSource src(in, rec::kHeaderSize, r.stream_len);
  compress::StreamReader reader(&src, r.content_size);
  for (auto piece = reader.Read(); !piece.empty(); piece = reader.Read()) {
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
