// The BTF walk: marks, headers, record streams plain or decoded, and the
// file numbers that links name.
#include "dump/btfwalk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "compress/decode.h"
#include "format/byteorder.h"

namespace dump {
namespace {

namespace btf = format::btf;
using format::LoadLE16;
using format::LoadLE32;

const char kCantRead[] = "cannot read the file";

std::string Hex2(int value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(value));
  return buf;
}

// One entry's record stream, front to back: in the file when stored
// plainly, else from its decoding stream.
class RecordBytes {
 public:
  virtual ~RecordBytes() = default;
  // The next n bytes; false when they cannot be had (see Failure).
  virtual bool Read(std::uint8_t* buf, std::size_t n) = 0;
  // Passes over the body of record r, handing it to visitor (when set) in
  // pieces if it is held nowhere else.
  virtual bool PassBody(const RecordInfo& r, BtfVisitor* visitor) = 0;
  // What went wrong with the last Read or PassBody that failed.
  virtual Fault Failure() const = 0;
  // A fault at offset off of the record stream.
  virtual Fault At(std::string what, std::uint64_t off) const = 0;
  // Where a body at offset off of the record stream lies in the file; only
  // plainly stored entries have one.
  virtual std::uint64_t FileOffset(std::uint64_t off) const = 0;
};

class PlainBytes final : public RecordBytes {
 public:
  PlainBytes(const InputFile& in, std::uint64_t start)
      : in_(in), start_(start) {}

  bool Read(std::uint8_t* buf, std::size_t n) override {
    failed_at_ = pos_;
    if (!in_.ReadAt(start_ + pos_, buf, n)) return false;
    pos_ += n;
    return true;
  }
  // The visitor reads what it wants at the body's file offset.
  bool PassBody(const RecordInfo& r, BtfVisitor*) override {
    pos_ += r.rlen;
    return true;
  }
  Fault Failure() const override { return At(kCantRead, failed_at_); }
  Fault At(std::string what, std::uint64_t off) const override {
    return {std::move(what), start_ + off};
  }
  std::uint64_t FileOffset(std::uint64_t off) const override {
    return start_ + off;
  }

 private:
  const InputFile& in_;
  std::uint64_t start_;
  std::uint64_t pos_ = 0;
  std::uint64_t failed_at_ = 0;
};

// The stream has been measured already, so the content is known to be
// there; only a file that changes meanwhile can make a read fail.
class DecodedBytes final : public RecordBytes {
 public:
  DecodedBytes(const InputFile& in, std::uint64_t stream_off,
               std::uint64_t stream_len, std::uint64_t entry_off)
      : source_(in, stream_off, stream_len),
        reader_(&source_),
        stream_off_(stream_off),
        entry_off_(entry_off) {}

  bool Read(std::uint8_t* buf, std::size_t n) override {
    while (n > 0) {
      if (piece_.empty() && !Refill()) return false;
      const std::size_t k = std::min(n, piece_.size());
      std::memcpy(buf, piece_.data(), k);
      piece_ = piece_.subspan(k);
      buf += k;
      n -= k;
    }
    return true;
  }
  bool PassBody(const RecordInfo& r, BtfVisitor* visitor) override {
    for (std::uint64_t left = r.rlen; left > 0;) {
      if (piece_.empty() && !Refill()) return false;
      const auto k = static_cast<std::size_t>(
          std::min<std::uint64_t>(left, piece_.size()));
      if (visitor != nullptr) visitor->Body(r, piece_.first(k));
      piece_ = piece_.subspan(k);
      left -= k;
    }
    return true;
  }
  Fault Failure() const override {
    if (source_.failed()) return {kCantRead, stream_off_};
    const compress::DecodeResult& d = reader_.result();
    return {std::string("compressed stream: ") +
                compress::DecodeStatusText(d.status),
            stream_off_ + d.offset};
  }
  Fault At(std::string what, std::uint64_t off) const override {
    return {std::move(what), off, entry_off_};
  }
  std::uint64_t FileOffset(std::uint64_t) const override { return 0; }

 private:
  bool Refill() {
    piece_ = reader_.Read();
    return !piece_.empty();
  }

  FileSource source_;
  compress::StreamReader reader_;
  std::span<const std::uint8_t> piece_;
  std::uint64_t stream_off_;
  std::uint64_t entry_off_;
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
      const btf::Mark kind = btf::MarkOf(m);
      if (kind == btf::Mark::kBad) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "bad mark %02x %02x %02x %02x", m[0],
                      m[1], m[2], m[3]);
        return Fault{buf, pos};
      }
      if (kind == btf::Mark::kEnd) {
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
    const std::span<const std::uint8_t> h = e.header;
    e.compac = h[btf::kCompacOff];
    if (!btf::FmarkValid(h)) {
      return Fault{"fmark " + Hex2(h[btf::kFmarkOff]) + ", not 0xff",
                   hdr + btf::kFmarkOff};
    }
    if (btf::CompacOf(h) == btf::Compac::kUnknown) {
      return Fault{"compac " + Hex2(e.compac) + ", neither 0x00 nor 0x80",
                   hdr + btf::kCompacOff};
    }
    if (first_compac_ < 0) first_compac_ = e.compac;
    if (e.compac != first_compac_) {
      return Fault{"compac " + Hex2(e.compac) +
                       " differs from the first entry's " + Hex2(first_compac_),
                   hdr + btf::kCompacOff};
    }
    e.flen = LoadLE32(h, btf::kFlenOff);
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
    e.fnum = LoadLE16(h, btf::kFnumOff);
    e.fval = LoadLE16(h, btf::kFvalOff);
    e.atype = LoadLE16(h, btf::kAtypeOff);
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

    if (btf::CompacOf(h) == btf::Compac::kPlain) {
      if (visitor_ != nullptr) visitor_->Entry(e);
      PlainBytes bytes(in_, stream_off);
      return Records(e, len, &bytes);
    }
    if (auto f = Measure(stream_off, len, &e.decoded)) return f;
    if (visitor_ != nullptr) visitor_->Entry(e);
    DecodedBytes bytes(in_, stream_off, len, mark_off);
    return Records(e, e.decoded, &bytes);
  }

  // The compressed stream of len bytes at off, walked without producing
  // its content: a malformed stream, or one that would decode to more than
  // kMaxRecords, is told before any of its records.
  std::optional<Fault> Measure(std::uint64_t off, std::uint64_t len,
                               std::uint64_t* decoded) {
    const std::string limit = std::to_string(kMaxRecords);
    if (len > kMaxRecords) {
      return Fault{"compressed records of " + std::to_string(len) +
                       " bytes are more than the " + limit +
                       " bytes this tool holds in memory",
                   off};
    }
    FileSource src(in_, off, len);
    const compress::DecodeResult m = compress::MeasureStream(&src, kMaxRecords);
    if (src.failed()) return Fault{kCantRead, off};
    if (m.status == compress::DecodeStatus::kOverLimit) {
      return Fault{"compressed records decode to more than the " + limit +
                       " bytes this tool holds in memory",
                   off + m.offset};
    }
    if (m.status != compress::DecodeStatus::kOk) {
      return Fault{std::string("compressed stream: ") +
                       compress::DecodeStatusText(m.status),
                   off + m.offset};
    }
    *decoded = m.size;
    return std::nullopt;
  }

  // The len bytes of records of entry e, taken from s in order.
  std::optional<Fault> Records(const EntryInfo& e, std::uint64_t len,
                               RecordBytes* s) {
    std::uint64_t off = 0;
    for (std::uint64_t index = 0; off < len; ++index) {
      std::uint8_t h[btf::kRecHeaderSize];
      if (len - off < sizeof h) {
        return s->At("record header cut short by the end of the entry", off);
      }
      if (!s->Read(h, sizeof h)) return s->Failure();
      RecordInfo r;
      r.index = index;
      r.rtype = LoadLE16(h, btf::kRtypeOff);
      r.stype = LoadLE16(h, btf::kStypeOff);
      r.rlen = LoadLE32(h, btf::kRlenOff);
      const std::uint64_t body = off + sizeof h;
      if (!btf::RecordFits(len - off, r.rlen)) {
        return s->At("record of rlen " + std::to_string(r.rlen) +
                         " runs past the end of the entry",
                     off);
      }
      const bool link = btf::IsLink(r.rtype);
      if (link) {
        if (!btf::LinkLengthValid(r.rlen)) {
          return s->At(
              "link record of rlen " + std::to_string(r.rlen) + ", not 12",
              off);
        }
        std::uint8_t b[btf::kLinkBodySize];
        if (!s->Read(b, sizeof b)) return s->Failure();
        r.lfnum = LoadLE16(b, btf::kLfnumOff);
        for (std::size_t i = 0; i < r.atr.size(); ++i) {
          r.atr[i] = LoadLE16(b, btf::kAtrOff + 2 * i);
        }
        if (!first_link_.contains(r.lfnum)) {
          first_link_.emplace(r.lfnum, s->At("", off));
          linked_.push_back(r.lfnum);
        }
      }
      r.body_offset = s->FileOffset(body);
      if (visitor_ != nullptr) visitor_->Record(e, r);
      if (!link && !s->PassBody(r, visitor_)) return s->Failure();
      if (visitor_ != nullptr) visitor_->RecordEnd(e, r);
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
