// Reproduces the content of a compressed stream, refusing malformed tokens
// instead of reading or copying outside the buffers.
#include <cstring>

#include "compress/compress.h"

namespace compress {

const char* DecodeStatusText(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kOk:
      return "ok";
    case DecodeStatus::kZeroDistance:
      return "match distance 0";
    case DecodeStatus::kDistanceTooFar:
      return "match reaches before the start of the stream";
    case DecodeStatus::kTruncated:
      return "token cut short by the end of the stream";
  }
  return "unknown";
}

DecodeResult DecodeStream(std::span<const std::uint8_t> stream,
                          std::vector<std::uint8_t>* out) {
  out->clear();
  const std::size_t n = stream.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t token = pos;
    const unsigned b = stream[pos++];
    if (b <= 0x1F) {
      const std::size_t count = b + 1;
      if (n - pos < count) return {DecodeStatus::kTruncated, token};
      out->insert(out->end(), stream.begin() + static_cast<std::ptrdiff_t>(pos),
                  stream.begin() + static_cast<std::ptrdiff_t>(pos + count));
      pos += count;
      continue;
    }
    unsigned word;
    std::size_t length;
    if (b <= 0xEF) {
      if (n - pos < 1) return {DecodeStatus::kTruncated, token};
      word = (b << 8) | stream[pos++];
      length = (word >> 12) + 1;
    } else {
      if (n - pos < 2) return {DecodeStatus::kTruncated, token};
      word = (static_cast<unsigned>(stream[pos]) << 8) | stream[pos + 1];
      pos += 2;
      length = 16 * (b & 0x0F) + (word >> 12) + 1;
    }
    const std::size_t distance = word & 0x0FFF;
    if (distance == 0) return {DecodeStatus::kZeroDistance, token};
    if (distance > out->size()) return {DecodeStatus::kDistanceTooFar, token};
    const std::size_t at = out->size();
    out->resize(at + length);
    std::uint8_t* to = out->data() + at;
    const std::uint8_t* from = to - distance;
    if (distance >= length) {
      std::memcpy(to, from, length);
    } else {
      // Byte by byte: the match copies what it has just written itself.
      for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
    }
  }
  return {};
}

}  // namespace compress
