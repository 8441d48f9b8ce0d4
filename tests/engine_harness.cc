// Hard content for match searches and recorded engine runs.
#include "tests/engine_harness.h"

#include <algorithm>
#include <random>
#include <sstream>

namespace compress {
namespace {

using Bytes = std::vector<std::uint8_t>;

// With letters at 256 any byte can come out; a smaller count gives that many values from 'a' on,
// so 3 gives a, b or c. It must not be 0, since it is the divisor. Each call takes one draw, even
// when only one value is possible.
std::uint8_t RandomByte(std::mt19937& rng, int letters) {
  if (letters == 256) return static_cast<std::uint8_t>(rng() & 0xFF);
  return static_cast<std::uint8_t>('a' +
                                   rng() % static_cast<unsigned>(letters));
}

Bytes Words(int length, std::mt19937& rng) {
  static const char* const kWords[] = {
      "the",  "engine", "window", "match", "of",   "a",     "stream",
      "byte", "and",    "to",     "chain", "hash", "token", "literal",
      "run",  "in",     "is",     "with",  "BTF",  "record"};
  Bytes out;
  while (static_cast<int>(out.size()) < length) {
    const char* w = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back(rng() % 9 == 0 ? '\n' : ' ');
  }
  // The last word usually overshoots, so the cut may fall inside it.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

Bytes Periods(int length, std::mt19937& rng) {
  Bytes out;
  Bytes pattern;
  while (static_cast<int>(out.size()) < length) {
    // The pattern outlives the round and is appended again and again until a one in 4000 draw
    // replaces it; the first round has none and must make one.
    if (pattern.empty() || rng() % 4000 == 0) {
      pattern.resize(1 + rng() % (rng() % 2 ? 8 : 300));
      for (auto& b : pattern) b = RandomByte(rng, 256);
    }
    out.insert(out.end(), pattern.begin(), pattern.end());
    // A stray byte moves the copies after it one place out of step with those before it.
    if (rng() % 50 == 0) out.push_back(RandomByte(rng, 256));
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Runs of a few byte values, of lengths around the match limit and the
// history, so that older runs of the same byte lie in the window, with a
// stray byte now and then.
Bytes Runs(int length, std::mt19937& rng) {
  static const int kLengths[] = {1,    2,    3,    4,    100,  255,
                                 256,  257,  258,  300,  513,  1000,
                                 4093, 4094, 4095, 4350, 5000, 9000};
  Bytes out;
  while (static_cast<int>(out.size()) < length) {
    // Only 0, 1 and 2 are drawn, so the same value soon comes round again; neighbouring runs of
    // one value join into a longer one.
    const auto byte = static_cast<std::uint8_t>(rng() % 3);
    const int n = kLengths[rng() % std::size(kLengths)];
    out.insert(out.end(), static_cast<std::size_t>(n), byte);
    if (rng() % 4 == 0) out.push_back(RandomByte(rng, 256));
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Copies from random distances (near the window's edge for kFarRepeats),
// each with a few changed bytes, between random stretches.
Bytes Copies(int length, std::mt19937& rng, bool far) {
  Bytes out;
  while (static_cast<int>(out.size()) < length) {
    int size = static_cast<int>(out.size());
    // Copies need something to copy from, so the output is random until it holds 16 bytes. After
    // that one round in three is random.
    if (size < 16 || rng() % 3 == 0) {
      int n = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) out.push_back(RandomByte(rng, 256));
      continue;
    }
    // The far distances are 4090 to 4097, the others 1 to 5000.
    int distance = far ? 4090 + static_cast<int>(rng() % 8)
                       : 1 + static_cast<int>(rng() % 5000);
    // Early on the output is shorter than the distance; the clamp makes such a copy start at byte
    // 0 rather than before the buffer.
    distance = std::min(distance, size);
    int n = 1 + static_cast<int>(rng() % (rng() % 4 ? 40 : 600));
    for (int i = 0; i < n; ++i) {
      // Worked out anew as the output grows, so the distance stays fixed and a copy can run into
      // its own bytes: distance 3 with n = 10 repeats the last three bytes, and a changed byte is
      // carried into the later repeats.
      std::size_t from = out.size() - static_cast<std::size_t>(distance);
      out.push_back(rng() % 97 == 0 ? RandomByte(rng, 256) : out[from]);
    }
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Runs of bytes in which every three-byte group has b0 + 2 b1 + 2 b2 (mod
// 1024) equal to one of two values, one for even b0 and one for odd: the
// third byte follows from the first two, so a run follows pairs of bytes
// until none fits. No pair is used twice, so the groups share that hash
// and little else: the plain engine walks its whole history at each step.
Bytes HashCollide(int length, std::mt19937& rng) {
  Bytes out;
  while (static_cast<int>(out.size()) < length) {
    // The two target sums, one of each parity, hold for this round of tries. The next round draws
    // new ones and starts with no pair used.
    const int even = static_cast<int>(rng() % 512) * 2;
    const int odd = static_cast<int>(rng() % 512) * 2 + 1;
    std::vector<bool> used(65536);
    for (int tries = 0; tries < 4096; ++tries) {
      int b0 = static_cast<int>(rng() % 256);
      int b1 = static_cast<int>(rng() % 256);
      if (used[static_cast<std::size_t>(b0 << 8 | b1)]) continue;
      Bytes run = {static_cast<std::uint8_t>(b0),
                   static_cast<std::uint8_t>(b1)};
      for (;;) {
        used[static_cast<std::size_t>(b0 << 8 | b1)] = true;
        // Solves the sum for 2 * b2. With even = 300, b0 = 10 and b1 = 20 it gives 2298 % 1024 =
        // 250, so b2 = 125, and 10 + 40 + 250 = 300. The target has the parity of b0, so the
        // result is even. The difference can go down to -764; adding 2048 keeps the remainder from
        // being negative.
        int twice = ((b0 % 2 == 0 ? even : odd) - b0 - 2 * b1 + 2048) % 1024;
        int b2 = twice / 2;
        // The next pair is tested before its byte is appended. Each step uses up one of 65536
        // pairs, so the loop must end.
        if (twice % 2 != 0 || b2 >= 256 ||
            used[static_cast<std::size_t>(b1 << 8 | b2)]) {
          break;
        }
        run.push_back(static_cast<std::uint8_t>(b2));
        b0 = b1;
        b1 = b2;
      }
      // Shorter runs are dropped, but their pairs stay used. Groups that straddle two joined runs
      // need not have either sum.
      if (run.size() >= 16) out.insert(out.end(), run.begin(), run.end());
      if (static_cast<int>(out.size()) >= length) break;
    }
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

const char* FamilyName(Family family) {
  switch (family) {
    case Family::kAlphabet1:
      return "alphabet-1";
    case Family::kAlphabet2:
      return "alphabet-2";
    case Family::kAlphabet3:
      return "alphabet-3";
    case Family::kAlphabet4:
      return "alphabet-4";
    case Family::kAlphabet5:
      return "alphabet-5";
    case Family::kAlphabet16:
      return "alphabet-16";
    case Family::kAlphabet256:
      return "alphabet-256";
    case Family::kWords:
      return "words";
    case Family::kPeriods:
      return "periods";
    case Family::kMutatedBlocks:
      return "mutated-blocks";
    case Family::kFarRepeats:
      return "far-repeats";
    case Family::kHashCollide:
      return "hash-collide";
    case Family::kSparse:
      return "sparse";
    case Family::kSparseBytes:
      return "sparse-bytes";
    case Family::kRuns:
      return "runs";
  }
  // Reached only for a value that is no enumerator, as each case above returns.
  return "?";
}

std::vector<std::uint8_t> MakeContent(Family family, int length,
                                      std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto letters = [&](int k) {
    Bytes out(static_cast<std::size_t>(length));
    for (auto& b : out) b = RandomByte(rng, k);
    return out;
  };
  switch (family) {
    case Family::kAlphabet1:
      return letters(1);
    case Family::kAlphabet2:
      return letters(2);
    case Family::kAlphabet3:
      return letters(3);
    case Family::kAlphabet4:
      return letters(4);
    case Family::kAlphabet5:
      return letters(5);
    case Family::kAlphabet16:
      return letters(16);
    case Family::kAlphabet256:
      return letters(256);
    case Family::kWords:
      return Words(length, rng);
    case Family::kPeriods:
      return Periods(length, rng);
    case Family::kRuns:
      return Runs(length, rng);
    case Family::kMutatedBlocks:
      return Copies(length, rng, false);
    case Family::kFarRepeats:
      return Copies(length, rng, true);
    case Family::kHashCollide:
      return HashCollide(length, rng);
    case Family::kSparse: {
      Bytes out(static_cast<std::size_t>(length));
      for (auto& b : out) b = rng() % 16 == 0 ? 1 : 0;
      return out;
    }
    case Family::kSparseBytes: {
      Bytes out(static_cast<std::size_t>(length));
      for (auto& b : out) {
        // The draw from 1 to 255 leaves out 0, so a chosen byte always stands out from the zeros.
        b = rng() % 16 == 0 ? static_cast<std::uint8_t>(1 + rng() % 255) : 0;
      }
      return out;
    }
  }
  return {};
}

std::vector<std::size_t> RandomSplits(std::size_t length, std::uint32_t seed) {
  // The product wraps at 32 bits and can never give seed itself back: seed times an even number is
  // never -1. Content and splits made from one seed thus start from different generator seeds.
  std::mt19937 rng(seed * 2654435761u + 1);
  // Tiny pieces, pieces around the window size, or a few large ones.
  const std::size_t kMaxPiece[] = {8, 5000, 4096, 70000};
  const std::size_t max_piece = kMaxPiece[rng() % std::size(kMaxPiece)];
  std::vector<std::size_t> pieces;
  std::size_t left = length;
  while (left > 0) {
    // The 4096 shape cuts equal pieces, so 10000 bytes become 4096, 4096 and 1808; the other
    // shapes draw 1 to max_piece. No piece is ever 0. A length of 0 gives an empty list, which Run
    // takes as the request for feed_all.
    std::size_t piece = max_piece == 4096 ? 4096 : 1 + rng() % max_piece;
    piece = std::min(piece, left);
    pieces.push_back(piece);
    left -= piece;
  }
  return pieces;
}

std::string Difference(const Log& expected, const Log& actual) {
  std::ostringstream out;
  std::size_t n = std::min(expected.calls.size(), actual.calls.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (expected.calls[i] != actual.calls[i]) {
      out << "sink call " << i << " differs: expected";
      for (auto b : expected.calls[i]) out << ' ' << static_cast<int>(b);
      out << ", got";
      for (auto b : actual.calls[i]) out << ' ' << static_cast<int>(b);
      return out.str();
    }
  }
  if (expected.calls.size() != actual.calls.size()) {
    out << "expected " << expected.calls.size() << " sink calls, got "
        << actual.calls.size();
    return out.str();
  }
  // The sink calls are equal by now, so a difference here is only in when they were made.
  if (expected.marks != actual.marks) {
    for (std::size_t i = 0; i < expected.marks.size(); ++i) {
      if (i >= actual.marks.size() || expected.marks[i] != actual.marks[i]) {
        out << "CompWrite call " << i << " returned after different sink calls";
        return out.str();
      }
    }
    // All the expected marks matched, so the actual log can only be longer.
    return "more CompWrite calls than expected";
  }
  if (expected.results != actual.results) return "different results";
  return "";
}

namespace {

// Feeds the pieces (CompWriteAll when there are none and `all` is given),
// then the final flush, stopping at the first refusal.
template <typename Engine, typename FeedAll>
Log Run(Engine& engine, const Bytes& content,
        const std::vector<std::size_t>& pieces, int refuse_at,
        FeedAll feed_all) {
  Log log;
  // The sink refers to the local log, so it must not be called once Run has returned; each Run
  // installs its own.
  engine.CompWriteInit([&log, refuse_at](const std::uint8_t* bytes, int count) {
    log.calls.emplace_back(bytes, bytes + count);
    // The call is logged before it is counted, so the refused one is in the log too. The count is
    // at least 1 here, which is why a refuse_at of 0 never matches.
    return static_cast<int>(log.calls.size()) == refuse_at ? -1000 : 0;
  });
  auto record = [&log](int result) {
    log.marks.push_back(log.calls.size());
    log.results.push_back(result);
    return result;
  };
  // The whole feed_all counts as one call, with one mark and one result; it does its own flush, so
  // none follows here.
  if (pieces.empty()) {
    record(feed_all());
    return log;
  }
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    // Pieces that add up to more than the content are cut at its end. A piece of 0 would reach
    // CompWrite as a flush in mid-stream.
    piece = std::min(piece, content.size() - at);
    // Any result but 0 ends the run without the final flush, and that result is the last one
    // logged.
    if (record(engine.CompWrite(content.data() + at,
                                static_cast<int>(piece))) != 0) {
      return log;
    }
    at += piece;
  }
  record(engine.CompWrite(content.data(), 0));
  return log;
}

}  // namespace

Log RunEngine(Compressor& engine, const Bytes& content,
              const std::vector<std::size_t>& pieces, int refuse_at) {
  return Run(engine, content, pieces, refuse_at, [&] {
    return engine.CompWriteAll(content.data(),
                               static_cast<int>(content.size()));
  });
}

Log RunReference(ReferenceCompressor& engine, const Bytes& content,
                 const std::vector<std::size_t>& pieces, int refuse_at) {
  return Run(engine, content, pieces, refuse_at, [&] {
    // An empty content goes straight to the flush, because a CompWrite of 0 bytes would itself be
    // one. The flush is left out after a failure, whose result is returned instead.
    int r = content.empty()
                ? 0
                : engine.CompWrite(content.data(),
                                   static_cast<int>(content.size()));
    return r != 0 ? r : engine.CompWrite(content.data(), 0);
  });
}

}  // namespace compress
