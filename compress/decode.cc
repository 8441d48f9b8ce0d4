// The stream reader: tokens taken from the source's pieces one byte or one
// run at a time, matches copied within a buffer that keeps the history in
// front of the piece being filled.
#include "compress/decode.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace compress {

const char* DecodeStatusText(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kOk:
      return "ok";
    case DecodeStatus::kZeroDistance:
      return "match distance 0";
    case DecodeStatus::kDistanceTooFar:
      return "match reaches before the start of the stream";
    case DecodeStatus::kBeyondHistory:
      return "match distance 4095, beyond the 4094-byte history";
    case DecodeStatus::kTruncated:
      return "token cut short by the end of the stream";
    case DecodeStatus::kOverLimit:
      return "content grows beyond the limit";
  }
  return "unknown";
}

std::span<const std::uint8_t> MemorySource::Next() {
  const std::size_t n = std::min(piece_, stream_.size() - pos_);
  const std::span<const std::uint8_t> piece = stream_.subspan(pos_, n);
  pos_ += n;
  return piece;
}

StreamReader::StreamReader(StreamSource* source, std::uint64_t limit)
    : StreamReader(source, limit, Use::kDecode) {}

StreamReader::StreamReader(StreamSource* source, std::uint64_t limit, Use use)
    : source_(source), limit_(limit), produce_(use == Use::kDecode) {
  if (produce_) buf_ = std::make_unique<std::uint8_t[]>(kCapacity);
}

std::span<const std::uint8_t> StreamReader::Read() {
  assert(produce_);
  KeepHistory();
  const std::size_t start = fill_;
  while (fill_ - start + kMaxToken <= kPieceSize && Step()) {
  }
  return {buf_.get() + start, fill_ - start};
}

// Moves the last kHistory bytes of content to the front of the buffer,
// which is all that a match can reach.
void StreamReader::KeepHistory() {
  if (fill_ <= kHistory) return;
  std::memmove(buf_.get(), buf_.get() + fill_ - kHistory, kHistory);
  fill_ = kHistory;
}

// One token: false at the end of the stream or at a fault.
bool StreamReader::Step() {
  if (done_) return false;
  const std::uint64_t token = offset_;
  const int b = NextByte();
  if (b < 0) {
    done_ = true;
    return false;
  }
  const auto first = static_cast<unsigned>(b);
  if (first <= 0x1F) return Literals(token, first + 1);
  if (first <= 0xEF) {
    const int low = NextByte();
    if (low < 0) return Fail(DecodeStatus::kTruncated, token);
    const unsigned word = (first << 8) | static_cast<unsigned>(low);
    return Match(token, word, (word >> 12) + 1);
  }
  // The prefix byte holds the high four bits of length - 1, the word's top
  // four bits the low ones.
  const int high = NextByte();
  const int low = high < 0 ? -1 : NextByte();
  if (low < 0) return Fail(DecodeStatus::kTruncated, token);
  const unsigned word =
      (static_cast<unsigned>(high) << 8) | static_cast<unsigned>(low);
  return Match(token, word, 16 * (first & 0x0F) + (word >> 12) + 1);
}

bool StreamReader::Literals(std::uint64_t token, std::size_t count) {
  // Taken behind the content before they count, so that a run cut short
  // leaves nothing of itself.
  if (!TakeBytes(produce_ ? buf_.get() + fill_ : nullptr, count)) {
    return Fail(DecodeStatus::kTruncated, token);
  }
  if (count > limit_ - result_.size) {
    return Fail(DecodeStatus::kOverLimit, token);
  }
  if (produce_) fill_ += count;
  result_.size += count;
  return true;
}

bool StreamReader::Match(std::uint64_t token, unsigned word,
                         std::size_t length) {
  const std::size_t distance = word & 0x0FFF;
  if (distance == 0) return Fail(DecodeStatus::kZeroDistance, token);
  if (distance > result_.size) {
    return Fail(DecodeStatus::kDistanceTooFar, token);
  }
  if (distance > kHistory) return Fail(DecodeStatus::kBeyondHistory, token);
  // result_.size never exceeds limit_, so the difference cannot wrap.
  if (length > limit_ - result_.size) {
    return Fail(DecodeStatus::kOverLimit, token);
  }
  if (produce_) CopyMatch(distance, length);
  result_.size += length;
  return true;
}

bool StreamReader::Fail(DecodeStatus status, std::uint64_t token) {
  result_.status = status;
  result_.offset = token;
  done_ = true;
  return false;
}

void StreamReader::CopyMatch(std::size_t distance, std::size_t length) {
  std::uint8_t* to = buf_.get() + fill_;
  const std::uint8_t* from = to - distance;
  fill_ += length;
  if (distance >= length) {
    std::memcpy(to, from, length);
    return;
  }
  // The match repeats its last `distance` bytes. Whatever lies a multiple of
  // the distance back is already right, so each copy may take twice as much
  // as the one before without overlapping its own source.
  std::size_t done = 0;
  std::size_t step = distance;
  while (done < length) {
    const std::size_t n = std::min(step, length - done);
    std::memcpy(to + done, to + done - step, n);
    done += n;
    step *= 2;
  }
}

int StreamReader::NextByte() {
  if (in_pos_ == in_.size() && !Refill()) return -1;
  ++offset_;
  return in_[in_pos_++];
}

// count bytes of the stream to `to`, or passed over when it is null; false
// when the stream ends first.
bool StreamReader::TakeBytes(std::uint8_t* to, std::size_t count) {
  while (count > 0) {
    if (in_pos_ == in_.size() && !Refill()) return false;
    const std::size_t n = std::min(count, in_.size() - in_pos_);
    if (to != nullptr) {
      std::memcpy(to, in_.data() + in_pos_, n);
      to += n;
    }
    in_pos_ += n;
    offset_ += n;
    count -= n;
  }
  return true;
}

bool StreamReader::Refill() {
  while (!source_ended_) {
    in_ = source_->Next();
    in_pos_ = 0;
    if (!in_.empty()) return true;
    source_ended_ = true;
  }
  return false;
}

DecodeResult MeasureStream(StreamSource* source, std::uint64_t limit) {
  StreamReader reader(source, limit, StreamReader::Use::kMeasure);
  while (reader.Step()) {
  }
  return reader.result();
}

DecodeResult DecodeStream(std::span<const std::uint8_t> stream,
                          std::vector<std::uint8_t>* out) {
  out->clear();
  MemorySource source(stream);
  StreamReader reader(&source);
  for (auto piece = reader.Read(); !piece.empty(); piece = reader.Read()) {
    out->insert(out->end(), piece.begin(), piece.end());
  }
  return reader.result();
}

}  // namespace compress
