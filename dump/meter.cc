// Token walk of a compressed stream: lengths and distances, no content.
#include "dump/meter.h"

#include <algorithm>

#include "compress/decode.h"

namespace dump {

// Walks the tokens of a compressed stream and adds up the lengths they stand for, without building
// any content. MeasureStream pulls token bytes through a ByteSource and skips literal bytes
// unread, so its memory use does not grow with the stream. Sources over memory and over a file
// keep the same contract: the offset counts bytes taken or skipped, and -1 means no more.
int MemorySource::Next() {
  if (pos_ == bytes_.size()) return -1;
  return bytes_[pos_++];
}

bool MemorySource::Skip(std::uint64_t n) {
  // Compares with what is left instead of adding n to pos_, which could wrap.
  if (bytes_.size() - pos_ < n) {
    pos_ = bytes_.size();
    return false;
  }
  pos_ += n;
  return true;
}

namespace {
constexpr std::size_t kPiece = 64 * 1024;
}  // namespace

FileSource::FileSource(const InputFile& in, std::uint64_t off,
                       std::uint64_t len)
    : in_(in), off_(off), len_(len), buf_(kPiece) {}

int FileSource::Next() {
  if (pos_ == len_ || failed_) return -1;
  // The unread part of buf_ begins at the byte that pos_ names; Next and Skip must move both
  // together.
  if (buf_pos_ == buf_len_) {
    buf_len_ =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, len_ - pos_));
    buf_pos_ = 0;
    if (!in_.ReadAt(off_ + pos_, buf_.data(), buf_len_)) {
      failed_ = true;
      buf_len_ = 0;
      return -1;
    }
  }
  ++pos_;
  return buf_[buf_pos_++];
}

bool FileSource::Skip(std::uint64_t n) {
  if (len_ - pos_ < n) {
    pos_ = len_;
    return false;
  }
  pos_ += n;
  // With 65526 bytes left in the buffer, a skip of 70000 empties it, and the bytes between are not
  // read from the file.
  if (n <= buf_len_ - buf_pos_) {
    buf_pos_ += static_cast<std::size_t>(n);
  } else {
    buf_pos_ = buf_len_ = 0;  // refilled from pos_ by the next Next
  }
  return true;
}

const char* StreamFaultText(StreamFault fault) {
  switch (fault) {
    case StreamFault::kNone:
      return compress::DecodeStatusText(compress::DecodeStatus::kOk);
    case StreamFault::kTruncated:
      return compress::DecodeStatusText(compress::DecodeStatus::kTruncated);
    case StreamFault::kZeroDistance:
      return compress::DecodeStatusText(compress::DecodeStatus::kZeroDistance);
    case StreamFault::kDistanceTooFar:
      return compress::DecodeStatusText(
          compress::DecodeStatus::kDistanceTooFar);
    case StreamFault::kBeyondHistory:
      return "match distance 4095, beyond the 4094-byte history";
    case StreamFault::kOverLimit:
      return "content grows beyond the limit";
  }
  return "unknown";
}

StreamMeasure MeasureStream(ByteSource& src, std::uint64_t limit) {
  StreamMeasure m;
  for (;;) {
    const std::uint64_t token = src.Offset();
    const int b = src.Next();
    // The end is no fault here, between tokens; inside a token it is kTruncated. A failed file
    // read looks the same, so a caller with a FileSource must also ask failed().
    if (b < 0) return m;
    auto fail = [&m, token](StreamFault f) {
      m.fault = f;
      m.offset = token;
      return m;
    };
    std::uint64_t length;
    if (b <= 0x1F) {
      // 0x05 announces 6 literal bytes, which follow it.
      length = static_cast<std::uint64_t>(b) + 1;
      if (!src.Skip(length)) return fail(StreamFault::kTruncated);
    } else {
      unsigned word;
      const auto ub = static_cast<unsigned>(b);
      if (ub <= 0xEF) {
        const int lo = src.Next();
        if (lo < 0) return fail(StreamFault::kTruncated);
        // 0x21 0x03 makes the word 0x2103: length 2 + 1 = 3, distance 0x103 = 259.
        word = (ub << 8) | static_cast<unsigned>(lo);
        length = (word >> 12) + 1;
      } else {
        // The extended token keeps the high bits of length - 1 in its prefix.
        const int hi = src.Next();
        const int lo = hi < 0 ? -1 : src.Next();
        if (lo < 0) return fail(StreamFault::kTruncated);
        word = (static_cast<unsigned>(hi) << 8) | static_cast<unsigned>(lo);
        // 0xF1 0x23 0x45 gives 16 + 2 + 1 = 19 bytes at distance 0x345 = 837. The longest match,
        // from 0xFF, is 240 + 15 + 1 = 256.
        length = 16 * (ub & 0x0F) + (word >> 12) + 1;
      }
      const std::uint64_t distance = word & 0x0FFF;
      if (distance == 0) return fail(StreamFault::kZeroDistance);
      // Tested before the 4095 case, so that distance counts as beyond the history only once at
      // least 4095 bytes of content precede it.
      if (distance > m.size) return fail(StreamFault::kDistanceTooFar);
      if (distance == 0x0FFF) return fail(StreamFault::kBeyondHistory);
    }
    // m.size never exceeds limit, so the difference cannot wrap.
    if (length > limit - m.size) return fail(StreamFault::kOverLimit);
    m.size += length;
  }
}

}  // namespace dump
