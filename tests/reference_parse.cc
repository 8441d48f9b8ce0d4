// Brute force on purpose: it shares no idea with the engine but the format.
#include "tests/reference_parse.h"

#include <algorithm>
#include <cstddef>

namespace testing_ref {
namespace {

// Encodes content greedily: at each position the longest match in the history, the oldest among
// equals, becomes a token, while unmatched bytes gather as literals, flushed before the next
// match, at 32 or at the end.
constexpr std::size_t kHistory = 4094;
constexpr std::size_t kMaxMatch = 256;

void FlushLiterals(std::vector<std::uint8_t>& literals,
                   std::vector<std::uint8_t>& out) {
  // Without this, the count byte of an empty run would wrap to 0xFF.
  if (literals.empty()) return;
  out.push_back(static_cast<std::uint8_t>(literals.size() - 1));
  out.insert(out.end(), literals.begin(), literals.end());
  literals.clear();
}

void PutMatch(std::size_t length, std::size_t distance,
              std::vector<std::uint8_t>& out) {
  const std::size_t lm1 = length - 1;
  // A first byte from 0xF0 up means the long form, so lm1 = 15 needs it too: length 16 at distance
  // 1 gives F0 F0 01.
  if (length >= 16) out.push_back(static_cast<std::uint8_t>(0xF0 | (lm1 >> 4)));
  const std::size_t word = ((lm1 & 0x0F) << 12) | distance;
  out.push_back(static_cast<std::uint8_t>(word >> 8));
  out.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

}  // namespace

std::vector<std::uint8_t> ReferenceStream(std::span<const std::uint8_t> c) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> literals;
  const std::size_t n = c.size();
  std::size_t p = 0;
  while (p < n) {
    const std::size_t left = n - p;
    std::size_t best = 0;
    std::size_t distance = 0;
    // With three bytes or fewer left, even a fitting match is passed over for literals.
    if (left >= 4) {
      const std::size_t limit = std::min(kMaxMatch, left);
      const std::size_t first = p > kHistory ? p - kHistory : 0;
      for (std::size_t q = first; q < p; ++q) {  // oldest first
        // q + i may run past p: a match can overlap the bytes it produces.
        std::size_t i = 0;
        while (i < limit && c[q + i] == c[p + i]) ++i;
        if (i > best) {
          best = i;
          distance = p - q;
          if (best == limit) break;
        }
      }
    }
    if (best >= 3) {
      FlushLiterals(literals, out);
      PutMatch(best, distance, out);
      p += best;
    } else {
      literals.push_back(c[p]);
      if (literals.size() == 32) FlushLiterals(literals, out);
      ++p;
    }
  }
  FlushLiterals(literals, out);
  return out;
}

}  // namespace testing_ref
