// The fast engine against the plain reference engine: random and hard
// content, split at random points, must give the same sink calls, made
// during the same CompWrite calls, and the same results.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "tests/engine_harness.h"
#include "tests/reference_engine.h"

namespace compress {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both engines on fresh objects, the same content and pieces.
void ExpectSameStreams(const Bytes& content,
                       const std::vector<std::size_t>& pieces,
                       int refuse_at = 0) {
  auto engine = std::make_unique<Compressor>();
  auto reference = std::make_unique<ReferenceCompressor>();
  Log expected = RunReference(*reference, content, pieces, refuse_at);
  Log actual = RunEngine(*engine, content, pieces, refuse_at);
  EXPECT_EQ(Difference(expected, actual), "");
}

TEST(EngineDiff, RandomContentAndSplits) {
  const std::vector<Family> families = {
      Family::kAlphabet1,     Family::kAlphabet2,   Family::kAlphabet3,
      Family::kAlphabet4,     Family::kAlphabet5,   Family::kAlphabet16,
      Family::kAlphabet256,   Family::kWords,       Family::kPeriods,
      Family::kMutatedBlocks, Family::kFarRepeats,  Family::kHashCollide,
      Family::kSparse,        Family::kSparseBytes, Family::kRuns,
  };
  std::uint32_t seed = 1;
  for (Family family : families) {
    for (int round = 0; round < 6; ++round, ++seed) {
      std::mt19937 rng(seed);
      // Mostly short, some across the window and the buffer's slide.
      int length = round == 0  ? static_cast<int>(rng() % 64)
                   : round < 4 ? static_cast<int>(rng() % 20000)
                               : static_cast<int>(rng() % 70000);
      if (family == Family::kHashCollide) length /= 8;  // slow for the model
      Bytes content = MakeContent(family, length, seed);
      SCOPED_TRACE("family " + std::string(FamilyName(family)) + " seed " +
                   std::to_string(seed) + " length " + std::to_string(length));
      ExpectSameStreams(content, RandomSplits(content.size(), seed));
    }
  }
}

TEST(EngineDiff, SplitsOfOneContent) {
  // One content fed every way: whole, byte by byte, in pieces around the
  // window's 4098-byte lookahead, and in one CompWriteAll call.
  Bytes content = MakeContent(Family::kWords, 30000, 77);
  ExpectSameStreams(content, {content.size()});
  ExpectSameStreams(content, std::vector<std::size_t>(content.size(), 1));
  ExpectSameStreams(content, {4097, 1, 1, 4095, 4098, 4099, 8192});
  ExpectSameStreams(content, {});  // CompWriteAll
}

TEST(EngineDiff, BoundaryLengths) {
  // Lengths where the first pass starts, the ring wraps and the buffer
  // slides, over content with and without long matches.
  for (int length : {0, 1, 3, 4, 5, 259, 260, 4098, 4099, 4100, 8191, 8192,
                     8193, 65536, 69633, 140000}) {
    for (Family family : {Family::kAlphabet1, Family::kAlphabet256,
                          Family::kFarRepeats, Family::kRuns}) {
      SCOPED_TRACE("length " + std::to_string(length) + " family " +
                   FamilyName(family));
      Bytes content = MakeContent(family, length, 5);
      ExpectSameStreams(content, RandomSplits(content.size(), 9));
      ExpectSameStreams(content, {});
    }
  }
}

TEST(EngineDiff, LongStreamsInPieces) {
  // Long enough for the window buffer to slide again and again, in pieces
  // as vostic feeds them, and for crowded content to turn to the longer
  // groups. Some of these once slid away the bytes of positions still
  // waiting to leave the chains.
  for (Family family :
       {Family::kWords, Family::kMutatedBlocks, Family::kAlphabet2,
        Family::kAlphabet4, Family::kAlphabet5, Family::kAlphabet16,
        Family::kSparse, Family::kSparseBytes, Family::kRuns}) {
    for (std::uint32_t seed : {1u, 9u, 20u}) {
      SCOPED_TRACE(std::string(FamilyName(family)) + " seed " +
                   std::to_string(seed));
      Bytes content = MakeContent(family, 140000, seed);
      ExpectSameStreams(content, std::vector<std::size_t>(35, 4096));
    }
  }
  Bytes content = MakeContent(Family::kWords, 400000, 21);
  ExpectSameStreams(content, RandomSplits(content.size(), 22));
}

TEST(EngineDiff, RefusalStopsAtTheSameCall) {
  Bytes content = MakeContent(Family::kWords, 20000, 3);
  for (int refuse_at : {1, 2, 17, 200, 1000}) {
    SCOPED_TRACE("refusing call " + std::to_string(refuse_at));
    ExpectSameStreams(content, RandomSplits(content.size(), 4), refuse_at);
    ExpectSameStreams(content, {}, refuse_at);
  }
}

TEST(EngineDiff, StreamsInOneObjectAreIndependent) {
  // A second stream on the same engine object gives what a fresh one gives,
  // after a long stream, after a refused one and after CompWriteAll.
  auto engine = std::make_unique<Compressor>();
  Bytes first = MakeContent(Family::kAlphabet2, 90000, 11);
  Bytes second = MakeContent(Family::kFarRepeats, 30000, 12);
  Log fresh = RunEngine(*std::make_unique<Compressor>(), second, {5000}, 0);
  RunEngine(*engine, first, {first.size()}, 0);
  EXPECT_EQ(RunEngine(*engine, second, {5000}, 0), fresh);
  RunEngine(*engine, first, {first.size()}, 3);
  EXPECT_EQ(RunEngine(*engine, second, {5000}, 0), fresh);
  RunEngine(*engine, first, {}, 0);
  EXPECT_EQ(RunEngine(*engine, second, {5000}, 0), fresh);
}

}  // namespace
}  // namespace compress
