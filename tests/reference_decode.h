// A slow, obviously correct reader of streams to hold the real one against:
// the whole content in a vector, each token taken where it stands, every
// byte of a match copied from the content itself.
#ifndef TESTS_REFERENCE_DECODE_H_
#define TESTS_REFERENCE_DECODE_H_

#include <cstdint>
#include <span>
#include <vector>

#include "compress/decode.h"

namespace testing_ref {

struct ReferenceResult {
  compress::DecodeStatus status = compress::DecodeStatus::kOk;
  std::uint64_t offset = 0;           // of the offending token
  std::vector<std::uint8_t> content;  // of the tokens before it
};

inline ReferenceResult ReferenceDecode(
    std::span<const std::uint8_t> s, std::uint64_t limit = compress::kNoLimit) {
  using compress::DecodeStatus;
  ReferenceResult r;
  std::size_t pos = 0;
  auto fail = [&r](DecodeStatus status, std::size_t token) {
    r.status = status;
    r.offset = token;
    return r;
  };
  while (pos < s.size()) {
    const std::size_t token = pos;
    const unsigned b = s[pos++];
    if (b <= 0x1F) {
      const std::size_t n = b + 1;
      if (s.size() - pos < n) return fail(DecodeStatus::kTruncated, token);
      if (n > limit - r.content.size()) {
        return fail(DecodeStatus::kOverLimit, token);
      }
      for (std::size_t i = 0; i < n; ++i) r.content.push_back(s[pos + i]);
      pos += n;
      continue;
    }
    const std::size_t need = b <= 0xEF ? 1 : 2;
    if (s.size() - pos < need) return fail(DecodeStatus::kTruncated, token);
    const unsigned word =
        b <= 0xEF ? (b << 8 | s[pos]) : (unsigned{s[pos]} << 8 | s[pos + 1]);
    pos += need;
    const std::size_t length =
        (b <= 0xEF ? 0 : 16 * (b & 0x0F)) + (word >> 12) + 1;
    const std::size_t distance = word & 0x0FFF;
    if (distance == 0) return fail(DecodeStatus::kZeroDistance, token);
    if (distance > r.content.size()) {
      return fail(DecodeStatus::kDistanceTooFar, token);
    }
    if (distance == 4095) return fail(DecodeStatus::kBeyondHistory, token);
    if (length > limit - r.content.size()) {
      return fail(DecodeStatus::kOverLimit, token);
    }
    for (std::size_t i = 0; i < length; ++i) {
      r.content.push_back(r.content[r.content.size() - distance]);
    }
  }
  return r;
}

}  // namespace testing_ref

#endif  // TESTS_REFERENCE_DECODE_H_
