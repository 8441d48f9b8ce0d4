// Shared by the differential test and the fuzz target: content that is hard
// for a match search, and runs of an engine that record every sink call and
// the CompWrite call it came from, for comparing the fast engine with the
// reference one.
#ifndef TESTS_ENGINE_HARNESS_H_
#define TESTS_ENGINE_HARNESS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "tests/reference_engine.h"

namespace compress {

enum class Family {
  kAlphabet1,  // one byte repeated: the longest run
  kAlphabet2,  // random text over 2, 3, 4, 5, 16 letters, and random bytes
  kAlphabet3,
  kAlphabet4,
  kAlphabet5,
  kAlphabet16,
  kAlphabet256,
  kWords,          // words of a small vocabulary: text-like
  kPeriods,        // short periods with rare changes
  kMutatedBlocks,  // blocks repeated with changes: matches of every length
  kFarRepeats,     // copies from around 4094 bytes back, the window's edge
  kHashCollide,    // three-byte groups sharing one or two plain-hash values
  kSparse,         // zeros with a random one byte in sixteen: long, crowded
  kSparseBytes,    // zeros with a random byte in sixteen: ties by the hundred
  kRuns,  // runs of a few bytes, some longer than the history: old runs tie
};

const char* FamilyName(Family family);

// length bytes of the family, the same for the same seed.
std::vector<std::uint8_t> MakeContent(Family family, int length,
                                      std::uint32_t seed);

// Piece sizes that add up to length, in one of several shapes.
std::vector<std::size_t> RandomSplits(std::size_t length, std::uint32_t seed);

// What a stream's caller saw: every sink call's bytes, how many sink calls
// had been made when each CompWrite call returned, and its results.
struct Log {
  std::vector<std::vector<std::uint8_t>> calls;
  std::vector<std::size_t> marks;
  std::vector<int> results;
  bool operator==(const Log&) const = default;
};

// The first difference between two logs, or "" when they are equal.
std::string Difference(const Log& expected, const Log& actual);

// Runs one stream: CompWriteInit, the content in pieces (an empty list of
// pieces means CompWriteAll for the engine and one piece plus the final
// flush for the reference), then the final flush. A sink that refuses its
// refuse_at-th call (0: never) gets no further bytes, as callers do.
Log RunEngine(Compressor& engine, const std::vector<std::uint8_t>& content,
              const std::vector<std::size_t>& pieces, int refuse_at);
Log RunReference(ReferenceCompressor& engine,
                 const std::vector<std::uint8_t>& content,
                 const std::vector<std::size_t>& pieces, int refuse_at);

}  // namespace compress

#endif  // TESTS_ENGINE_HARNESS_H_
