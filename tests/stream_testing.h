// Helpers for the engine tests: a sink that records every call, content
// generators with fixed seeds, and a check that calls carry whole token
// groups.
#ifndef TESTS_STREAM_TESTING_H_
#define TESTS_STREAM_TESTING_H_

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "compress/compress.h"

namespace testing_ref {

using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<Bytes>;

inline Bytes Repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

inline Bytes Concat(const Calls& calls) {
  Bytes all;
  for (const Bytes& c : calls) all.insert(all.end(), c.begin(), c.end());
  return all;
}

// Random bytes drawn from the first `alphabet` values starting at 'a'
// (alphabet 256: any byte).
inline Bytes RandomContent(std::uint32_t seed, std::size_t n, int alphabet) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, alphabet - 1);
  Bytes out(n);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(alphabet == 256 ? pick(rng)
                                                  : 'a' + pick(rng));
  }
  return out;
}

// Records every sink call; refuses call number `refuse_at` (1-based) with
// `refusal`, and every call after it.
struct RecordingSink {
  Calls calls;
  int attempts = 0;
  int refuse_at = 0;
  int refusal = -1000;

  compress::ByteSink Sink() {
    return [this](const std::uint8_t* bytes, int count) {
      ++attempts;
      if (refuse_at != 0 && attempts >= refuse_at) return refusal;
      calls.emplace_back(bytes, bytes + count);
      return 0;
    };
  }
};

// Feeds `content` in pieces of the given sizes (cycled), then flushes.
// Returns the sink calls; fails the test on a non-zero result.
inline Calls CompressInPieces(compress::Compressor& c, const Bytes& content,
                              const std::vector<int>& pieces) {
  RecordingSink rec;
  c.CompWriteInit(rec.Sink());
  std::size_t pos = 0;
  std::size_t k = 0;
  while (pos < content.size()) {
    std::size_t n = static_cast<std::size_t>(pieces[k++ % pieces.size()]);
    n = std::min(n, content.size() - pos);
    if (c.CompWrite(content.data() + pos, static_cast<int>(n)) != 0) return {};
    pos += n;
  }
  if (c.CompWrite(content.data(), 0) != 0) return {};
  return rec.calls;
}

// Empty when every call carries whole token groups as the engine must hand
// them over: a full literal run of 32, a match token alone, a shorter
// literal run followed by a match token, or (last call only) a literal run.
inline std::string CallShapeFault(const Calls& calls) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Bytes& c = calls[i];
    const std::string where = "call " + std::to_string(i) + ": ";
    if (c.size() < 2) return where + "fewer than 2 bytes";
    std::size_t pos = 0;
    std::size_t literals = 0;
    if (c[0] <= 0x1F) {
      literals = c[0] + 1u;
      pos = 1 + literals;
      if (pos > c.size()) return where + "literal run cut short";
      if (literals == 32) {
        if (pos != c.size()) return where + "bytes after a full literal run";
        continue;
      }
      if (pos == c.size()) {
        if (i + 1 != calls.size()) return where + "short run not at the end";
        continue;
      }
    }
    const std::size_t token = c[pos] >= 0xF0 ? 3 : 2;
    if (c[pos] <= 0x1F) return where + "two literal runs in one call";
    if (pos + token != c.size()) return where + "not one whole match token";
  }
  return "";
}

}  // namespace testing_ref

#endif  // TESTS_STREAM_TESTING_H_
