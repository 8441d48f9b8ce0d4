// The BTF walk: marks, headers, record streams plain or decoded, and the
// file numbers that links name.
#include "dump/btfwalk.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "builder/byteorder.h"
#include "compress/decode.h"
#include "dump/meter.h"

namespace dump {
namespace {

namespace btf = builder::btf;
using builder::LoadL;
using builder::LoadW;

const char kCantRead[] = "cannot read the file";

std::string Hex2(int value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(value));
  return buf;
}

// One entry's record stream, in the file (plain) or decoded in memory.
struct RecordStream {
  std::uint64_t len = 0;
  const InputFile* file = nullptr;
  std::uint64_t file_off = 0;
  std::span<const std::uint8_t> mem;
  std::uint64_t entry_off = 0;

  // The caller has checked that off + n lies within len.
  bool Read(std::uint64_t off, std::uint8_t* buf, std::size_t n) const {
    if (file != nullptr) return file->ReadAt(file_off + off, buf, n);
    std::memcpy(buf, mem.data() + off, n);
    return true;
  }
  Fault At(std::string what, std::uint64_t off) const {
    if (file != nullptr) return {std::move(what), file_off + off};
    return {std::move(what), off, entry_off};
  }
};

class Walker {
 public:
  Walker(const InputFile& in, BtfVisitor* visitor)
      : in_(in), visitor_(visitor) {}

  BtfReport Run() {
    BtfReport report;
    report.fault = Marks();
    report.entries = entries_;
    if (!report.fault.has_value()) report.warnings = Warnings();
    return report;
  }

 private:
  std::optional<Fault> Marks() {
    const std::uint64_t size = in_.size();
    std::uint64_t pos = 0;
    for (;;) {
      if (pos == size) return Fault{"file ends without an end mark", pos};
      if (size - pos < btf::kMarkSize) {
        return Fault{"file ends inside a mark", pos};
      }
      std::uint8_t m[btf::kMarkSize];
      if (!in_.ReadAt(pos, m, sizeof m)) return Fault{kCantRead, pos};
      const int second = LoadW(m + 2);
      if (LoadW(m) != btf::kMarkWord ||
          (second != btf::kEntryWord && second != btf::kEndWord)) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "bad mark %02x %02x %02x %02x", m[0],
                      m[1], m[2], m[3]);
        return Fault{buf, pos};
      }
      if (second == btf::kEndWord) {
        pos += btf::kMarkSize;
        if (pos != size) return Fault{"bytes after the end mark", pos};
        return std::nullopt;
      }
      if (auto f = Entry(pos, &pos)) return f;
    }
  }

  // The entry whose mark lies at mark_off; *next is where the next mark is.
  std::optional<Fault> Entry(std::uint64_t mark_off, std::uint64_t* next) {
    const std::uint64_t hdr = mark_off + btf::kMarkSize;
    if (in_.size() - hdr < btf::kHeaderSize) {
      return Fault{"file ends inside a file header", hdr};
    }
    EntryInfo e;
    e.offset = mark_off;
    if (!in_.ReadAt(hdr, e.header.data(), e.header.size())) {
      return Fault{kCantRead, hdr};
    }
    const std::uint8_t* h = e.header.data();
    const int fmark = h[btf::kFmarkOff];
    e.compac = h[btf::kCompacOff];
    if (fmark != btf::kFmark) {
      return Fault{"fmark " + Hex2(fmark) + ", not 0xff", hdr + btf::kFmarkOff};
    }
    if (e.compac != 0 && e.compac != btf::kCompacOn) {
      return Fault{"compac " + Hex2(e.compac) + ", neither 0x00 nor 0x80",
                   hdr + btf::kCompacOff};
    }
    if (first_compac_ < 0) first_compac_ = e.compac;
    if (e.compac != first_compac_) {
      return Fault{"compac " + Hex2(e.compac) +
                       " differs from the first entry's " + Hex2(first_compac_),
                   hdr + btf::kCompacOff};
    }
    e.flen = LoadL(h + btf::kFlenOff);
    if (e.flen < btf::kHeaderRest) {
      return Fault{"flen " + std::to_string(e.flen) + " is below 140", hdr};
    }
    const std::uint64_t stream_off = hdr + btf::kHeaderSize;
    const std::uint64_t len = e.flen - std::uint64_t{btf::kHeaderRest};
    if (len > in_.size() - stream_off) {
      return Fault{
          "flen " + std::to_string(e.flen) + " runs past the end of the file",
          hdr};
    }
    e.fnum = LoadW(h + btf::kFnumOff);
    e.fval = LoadW(h + btf::kFvalOff);
    e.atype = LoadW(h + btf::kAtypeOff);
    const auto n = static_cast<std::size_t>(e.fnum);
    if (borne_[n] && !told_twice_[n]) {
      told_twice_[n] = true;
      twice_.push_back({"file number " + std::to_string(e.fnum) +
                            " borne by more than one entry",
                        hdr + btf::kFnumOff});
    }
    borne_[n] = true;
    ++entries_;
    *next = stream_off + len;

    RecordStream s;
    s.len = len;
    if (e.compac == 0) {
      s.file = &in_;
      s.file_off = stream_off;
      if (visitor_ != nullptr) visitor_->Entry(e);
      return Records(e, s);
    }
    std::vector<std::uint8_t> decoded;
    if (auto f = Decode(stream_off, len, &decoded)) return f;
    e.decoded = decoded.size();
    s.len = decoded.size();
    s.mem = decoded;
    s.entry_off = mark_off;
    if (visitor_ != nullptr) visitor_->Entry(e);
    return Records(e, s);
  }

  // The compressed stream of len bytes at off: measured first from the file,
  // so that nothing is allocated for a stream that is malformed or would
  // decode to more than kMaxInMemory.
  std::optional<Fault> Decode(std::uint64_t off, std::uint64_t len,
                              std::vector<std::uint8_t>* out) {
    const std::string limit = std::to_string(kMaxInMemory);
    if (len > kMaxInMemory) {
      return Fault{"compressed records of " + std::to_string(len) +
                       " bytes are more than the " + limit +
                       " bytes this tool holds in memory",
                   off};
    }
    FileSource src(in_, off, len);
    const StreamMeasure m = MeasureStream(src, kMaxInMemory);
    if (src.failed()) return Fault{kCantRead, off};
    if (m.fault == StreamFault::kOverLimit) {
      return Fault{"compressed records decode to more than the " + limit +
                       " bytes this tool holds in memory",
                   off + m.offset};
    }
    if (m.fault != StreamFault::kNone) {
      return Fault{
          std::string("compressed stream: ") + StreamFaultText(m.fault),
          off + m.offset};
    }
    std::vector<std::uint8_t> stream(static_cast<std::size_t>(len));
    if (!in_.ReadAt(off, stream.data(), stream.size())) {
      return Fault{kCantRead, off};
    }
    // The measured size, set aside at once: growing a vector of a GiB or so
    // step by step would copy it over and over.
    out->reserve(static_cast<std::size_t>(m.size));
    const compress::DecodeResult r = compress::DecodeStream(stream, out);
    // The measure accepts nothing that the decoder refuses; should they ever
    // disagree, the file is still reported rather than half decoded.
    if (r.status != compress::DecodeStatus::kOk || out->size() != m.size) {
      return Fault{std::string("compressed stream: ") +
                       compress::DecodeStatusText(r.status),
                   off + r.offset};
    }
    return std::nullopt;
  }

  std::optional<Fault> Records(const EntryInfo& e, const RecordStream& s) {
    std::uint64_t off = 0;
    for (std::uint64_t index = 0; off < s.len; ++index) {
      std::uint8_t h[btf::kRecHeaderSize];
      if (s.len - off < sizeof h) {
        return s.At("record header cut short by the end of the entry", off);
      }
      if (!s.Read(off, h, sizeof h)) return s.At(kCantRead, off);
      RecordInfo r;
      r.index = index;
      r.rtype = LoadW(h + btf::kRtypeOff);
      r.stype = LoadW(h + btf::kStypeOff);
      r.rlen = LoadL(h + btf::kRlenOff);
      const std::uint64_t body = off + sizeof h;
      if (r.rlen > s.len - body) {
        return s.At("record of rlen " + std::to_string(r.rlen) +
                        " runs past the end of the entry",
                    off);
      }
      if (r.rtype == 0) {
        if (r.rlen != btf::kLinkBodySize) {
          return s.At(
              "link record of rlen " + std::to_string(r.rlen) + ", not 12",
              off);
        }
        std::uint8_t b[btf::kLinkBodySize];
        if (!s.Read(body, b, sizeof b)) return s.At(kCantRead, body);
        r.lfnum = LoadW(b + btf::kLfnumOff);
        for (std::size_t i = 0; i < r.atr.size(); ++i) {
          r.atr[i] = LoadW(b + btf::kAtrOff + 2 * i);
        }
        if (!first_link_.contains(r.lfnum)) {
          first_link_.emplace(r.lfnum, s.At("", off));
          linked_.push_back(r.lfnum);
        }
      }
      if (s.file != nullptr) {
        r.body_offset = s.file_off + body;
      } else {
        r.in_memory = true;
        r.body = s.mem.subspan(static_cast<std::size_t>(body), r.rlen);
      }
      if (visitor_ != nullptr) visitor_->Record(e, r);
      off = body + r.rlen;
    }
    return std::nullopt;
  }

  // A link to a number that no entry bears is what vostic writes for a nested
  // file without entries, so it is worth a word but is no fault.
  std::vector<Fault> Warnings() {
    std::vector<Fault> out = std::move(twice_);
    for (int lfnum : linked_) {
      const auto n = static_cast<std::size_t>(lfnum);
      if (borne_[n]) continue;
      Fault f = std::move(first_link_.at(lfnum));
      f.what =
          "link to file " + std::to_string(lfnum) + ", which no entry bears";
      out.push_back(std::move(f));
    }
    return out;
  }

  const InputFile& in_;
  BtfVisitor* visitor_;
  int first_compac_ = -1;
  std::uint64_t entries_ = 0;
  // Indexed by file number, so that what is kept for the warnings stays
  // bounded however many entries and links the file holds: one warning per
  // number, at the first place that shows it.
  static constexpr std::size_t kNumbers = btf::kMaxFileNum + 1;
  std::vector<bool> borne_ = std::vector<bool>(kNumbers);
  std::vector<bool> told_twice_ = std::vector<bool>(kNumbers);
  std::unordered_map<int, Fault> first_link_;  // where a number is first named
  std::vector<int> linked_;                    // those numbers, in that order
  std::vector<Fault> twice_;
};

}  // namespace

BtfReport WalkBtf(const InputFile& in, BtfVisitor* visitor) {
  return Walker(in, visitor).Run();
}

}  // namespace dump
