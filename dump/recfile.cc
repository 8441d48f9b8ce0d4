// Recognising input files, and the header and stream of a record file.
#include "dump/recfile.h"

#include <algorithm>
#include <string>

#include "builder/btf.h"
#include "builder/byteorder.h"
#include "compress/decode.h"
#include "dump/meter.h"
#include "reccomp/comprec.h"

namespace dump {
namespace {

namespace btf = builder::btf;
using builder::LoadL;
using builder::LoadW;

constexpr int kMagicSize = 12;
constexpr std::uint64_t kSizeOff = 12;

const char kCantRead[] = "cannot read the file";

// Each magic group is a little-endian word whose high byte is the group's
// first character, so the words compare as loaded.
bool IsMagic(const std::uint8_t* p, bool* sysproc) {
  const std::uint32_t g1 = LoadL(p);
  *sysproc = g1 == reccomp::kMagicGroup1SysProc;
  return (g1 == reccomp::kMagicGroup1 || *sysproc) &&
         LoadL(p + 4) == reccomp::kMagicGroup2 &&
         LoadL(p + 8) == reccomp::kMagicGroup3;
}

}  // namespace

FileKind DetectKind(const InputFile& in) {
  std::uint8_t head[kMagicSize];
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), sizeof head));
  if (!in.ReadAt(0, head, n)) return FileKind::kNeither;
  if (n >= btf::kMarkSize && LoadW(head) == btf::kMarkWord) {
    const int second = LoadW(head + 2);
    if (second == btf::kEntryWord || second == btf::kEndWord) {
      return FileKind::kBtf;
    }
  }
  bool sysproc;
  if (n == kMagicSize && IsMagic(head, &sysproc)) return FileKind::kRecord;
  return FileKind::kNeither;
}

std::optional<Fault> ReadRecHeader(const InputFile& in, RecFile* rec) {
  std::uint8_t h[reccomp::kHeaderSize];
  if (in.size() < sizeof h) {
    return Fault{"file ends inside the content size", kSizeOff};
  }
  if (!in.ReadAt(0, h, sizeof h)) return Fault{kCantRead, 0};
  IsMagic(h, &rec->sysproc);
  rec->content_size = LoadL(h + kSizeOff);
  rec->file_size = in.size();
  rec->stream_len = in.size() - sizeof h;
  return std::nullopt;
}

std::optional<Fault> CheckRecStream(const InputFile& in, const RecFile& rec) {
  const std::string size = std::to_string(rec.content_size);
  if (rec.content_size > kMaxRecContent) {
    return Fault{"content size " + size + " is more than the " +
                     std::to_string(kMaxRecContent) + " bytes ruvolt handles",
                 kSizeOff};
  }
  FileSource src(in, reccomp::kHeaderSize, rec.stream_len);
  // The content size is the limit: a stream that would produce more is
  // stopped at the token that goes beyond it.
  const StreamMeasure m = MeasureStream(src, rec.content_size);
  if (src.failed()) return Fault{kCantRead, reccomp::kHeaderSize};
  const std::uint64_t at = reccomp::kHeaderSize + m.offset;
  if (m.fault == StreamFault::kOverLimit) {
    return Fault{"stream decodes to more than the content size " + size, at};
  }
  if (m.fault != StreamFault::kNone) {
    return Fault{std::string("compressed stream: ") + StreamFaultText(m.fault),
                 at};
  }
  if (m.size != rec.content_size) {
    return Fault{"stream decodes to " + std::to_string(m.size) +
                     " bytes, content size says " + size,
                 kSizeOff};
  }
  return std::nullopt;
}

std::optional<Fault> DecodeRec(const InputFile& in, const RecFile& rec,
                               std::vector<std::uint8_t>* content) {
  // A stream that decodes to exactly content_size bytes holds at most two
  // bytes per byte of content (a literal run of one), so this stays bounded.
  std::vector<std::uint8_t> stream(static_cast<std::size_t>(rec.stream_len));
  if (!in.ReadAt(reccomp::kHeaderSize, stream.data(), stream.size())) {
    return Fault{kCantRead, reccomp::kHeaderSize};
  }
  content->reserve(static_cast<std::size_t>(rec.content_size));
  const compress::DecodeResult r = compress::DecodeStream(stream, content);
  if (r.status != compress::DecodeStatus::kOk ||
      content->size() != rec.content_size) {
    return Fault{std::string("compressed stream: ") +
                     compress::DecodeStatusText(r.status),
                 reccomp::kHeaderSize + r.offset};
  }
  return std::nullopt;
}

}  // namespace dump
