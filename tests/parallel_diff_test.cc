// The parallel parse against the one-thread engine: the same sink calls and
// results whatever the thread count and the chunk size, across every kind
// of seam (paths that meet at once, late, or never, as in runs and short
// periods), with refusals at any call.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compress/parallel.h"
#include "tests/engine_harness.h"
#include "tests/parallel_harness.h"
#include "tests/reference_engine.h"

namespace compress {
namespace {

using Bytes = std::vector<std::uint8_t>;
using internal::ParallelPlan;

const std::vector<Family> kFamilies = {
    Family::kAlphabet1,     Family::kAlphabet2,   Family::kAlphabet3,
    Family::kAlphabet4,     Family::kAlphabet5,   Family::kAlphabet16,
    Family::kAlphabet256,   Family::kWords,       Family::kPeriods,
    Family::kMutatedBlocks, Family::kFarRepeats,  Family::kHashCollide,
    Family::kSparse,        Family::kSparseBytes, Family::kRuns,
};

void ExpectSame(const Bytes& content, const ParallelPlan& plan,
                int refuse_at = 0) {
  SCOPED_TRACE(
      "threads " + std::to_string(plan.threads) + " chunk " +
      std::to_string(plan.chunk) + " give up " + std::to_string(plan.give_up) +
      " probe " + std::to_string(plan.probe) + " failing " +
      std::to_string(plan.fail) + " refusing " + std::to_string(refuse_at));
  EXPECT_EQ(Difference(RunOneThread(content, refuse_at),
                       RunParallel(content, plan, refuse_at)),
            "");
}

TEST(ParallelDiff, OneThreadEngineMatchesTheReference) {
  // The stand-in for the one-thread engine here is the windowed CompWrite;
  // it gives the reference's calls.
  Bytes content = MakeContent(Family::kWords, 20000, 4);
  auto reference = std::make_unique<ReferenceCompressor>();
  Log expected = RunReference(*reference, content, {}, 0);
  EXPECT_EQ(Difference(expected, RunOneThread(content, 0)), "");
  EXPECT_EQ(Difference(expected, RunParallel(content, {4, 700, 300}, 0)), "");
}

TEST(ParallelDiff, EveryFamilyAtEveryThreadCount) {
  std::uint32_t seed = 100;
  for (Family family : kFamilies) {
    for (int threads = 1; threads <= 8; ++threads, ++seed) {
      std::mt19937 rng(seed);
      const int length = static_cast<int>(20000 + rng() % 60000);
      Bytes content = MakeContent(family, length, seed);
      SCOPED_TRACE(std::string(FamilyName(family)) + " length " +
                   std::to_string(length));
      // Chunks smaller than the history, around it, and a multiple of the
      // longest match; giving up soon and late.
      const int chunk = static_cast<int>(1 + rng() % 9000);
      ExpectSame(content, {threads, chunk, static_cast<int>(1 + rng() % 150)});
      ExpectSame(content, {threads, 256 * static_cast<int>(1 + rng() % 20),
                           internal::kGiveUp});
      // Beginning alone while the content is cheap.
      ExpectSame(content, {threads, static_cast<int>(1 + rng() % 9000), 50,
                           static_cast<int>(1 + rng() % 3000)});
    }
  }
}

TEST(ParallelDiff, TinyChunks) {
  // Chunks of a byte or a few: most seams fall inside tokens, and a token
  // may pass over whole chunks.
  for (Family family : {Family::kWords, Family::kAlphabet1, Family::kPeriods,
                        Family::kRuns, Family::kSparse}) {
    Bytes content = MakeContent(family, 6000, 31);
    for (int chunk : {1, 2, 7, 255, 256, 257}) {
      for (int give_up : {1, 100000}) {
        ExpectSame(content, {3, chunk, give_up});
      }
    }
  }
}

TEST(ParallelDiff, LongRunsAndPeriodsGoBackInPhase) {
  // Runs and periods longer than many chunks, with the true path out of
  // phase with every chunk's start; and content around them.
  Bytes content(300000, 'a');
  Bytes words = MakeContent(Family::kWords, 5000, 8);
  content.insert(content.begin(), words.begin(), words.begin() + 333);
  for (int i = 0; i < 200000; ++i)
    content.push_back(static_cast<std::uint8_t>("xyz"[i % 3]));
  content.insert(content.end(), words.begin(), words.end());
  for (int threads : {2, 5, 8}) {
    ExpectSame(content, {threads, 4096, 3});
    ExpectSame(content, {threads, 4000, 10});
    ExpectSame(content, {threads, 65536, 40});
    ExpectSame(content, {threads, 65536, internal::kGiveUp});
    ExpectSame(content, {threads, 4096, 3, internal::kProbe});
  }
}

// Runs and periods, cheap to parse alone, between stretches of text that
// are not: the stitch turns from going on alone to taking parsed chunks and
// back, inside chunks of every size.
Bytes CheapAndDear() {
  const Bytes words = MakeContent(Family::kWords, 30000, 12);
  auto text = [&](int from, int to) {
    return std::string(words.begin() + from, words.begin() + to);
  };
  std::string periods;
  for (int i = 0; i < 15000; ++i) periods += "pqrst"[i % 5];
  const std::string content = text(0, 5000) + std::string(20000, 'a') +
                              text(5000, 9000) + periods + text(9000, 20000) +
                              std::string(9000, 'b');
  return Bytes(content.begin(), content.end());
}

TEST(ParallelDiff, CheapStretchesBetweenDearOnes) {
  const Bytes content = CheapAndDear();
  for (int threads : {2, 3, 8}) {
    for (int chunk : {1, 7, 300, 4096, 20000}) {
      ExpectSame(content, {threads, chunk, 50});
      ExpectSame(content, {threads, chunk, internal::kGiveUp, 1024});
    }
  }
}

// Random bytes (literals) in stretches of every length around the 32 of a
// literal run, each followed by a copy of bytes from a little earlier (a
// match of `match` bytes or a little more), then one stretch longer than
// several chunks.
Bytes LiteralStretches(int match, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes content;
  auto random = [&](int n) {
    for (int k = 0; k < n; ++k) {
      content.push_back(static_cast<std::uint8_t>(rng()));
    }
  };
  random(600);
  for (int stretch = 1; stretch <= 70; ++stretch) {
    for (int again = 0; again < 3; ++again) {
      random(stretch + again * 32);
      const std::size_t from = content.size() - 500 - rng() % 90;
      for (std::size_t k = 0; k < static_cast<std::size_t>(match); ++k) {
        content.push_back(content[from + k]);
      }
    }
  }
  random(9000);
  return content;
}

TEST(ParallelDiff, SeamsInsideLiteralRuns) {
  // Chunks begin inside literals that the true path has counted from
  // elsewhere, as many as the chunk's own count or not, with the next
  // match near or far; some chunks hold no match at all, and the literals
  // pending at their end go on into the next chunk.
  for (int match : {3, 15, 16, 256}) {
    const Bytes content =
        LiteralStretches(match, 40u + static_cast<unsigned>(match));
    std::mt19937 rng(static_cast<std::uint32_t>(match));
    for (int threads : {2, 4, 8}) {
      for (int chunk : {31, 32, 33, 97, 700, 4096}) {
        ExpectSame(content, {threads, chunk, internal::kGiveUp});
      }
      ExpectSame(content, {threads, static_cast<int>(1 + rng() % 3000), 100});
    }
  }
}

TEST(ParallelDiff, RefusalAtEveryCallAcrossSeams) {
  // Every sink call refused in turn: full literal runs written 32 at a
  // time, the match after them, the chunks' tokens handed on, the final
  // flush.
  Bytes content = LiteralStretches(4, 9);
  content.resize(5000);
  const int calls = static_cast<int>(RunOneThread(content, 0).calls.size());
  for (int refuse_at = 1; refuse_at <= calls; ++refuse_at) {
    ExpectSame(content, {3, 61, internal::kGiveUp}, refuse_at);
    ExpectSame(content, {5, 500, internal::kGiveUp}, refuse_at);
  }
}

TEST(ParallelDiff, NoRoomForTheThreadsOrThePieces) {
  // Where the state of the threads or of the pieces cannot be had when
  // first needed, the parse goes on alone from where it stands: the same
  // stream, however late that is. Without room for the chunks' tokens,
  // their decisions are written one by one.
  const Bytes cheap = CheapAndDear();
  const Bytes words = MakeContent(Family::kWords, 40000, 3);
  for (const Bytes* content : {&cheap, &words}) {
    for (int fail : {internal::kFailThreadState, internal::kFailHelperParsers,
                     internal::kFailPieces,
                     internal::kFailHelperParsers | internal::kFailPieces,
                     internal::kFailTokenRoom}) {
      for (int probe : {0, 1024}) {
        ExpectSame(*content, {4, 700, 20, probe, fail});
        ExpectSame(*content, {2, 8192, 3, probe, fail});
      }
      ExpectSame(*content, {3, 5, 1, 0, fail}, 40);
    }
  }
}

TEST(ParallelDiff, RefusalAtAnyCall) {
  std::mt19937 rng(5);
  for (Family family : {Family::kWords, Family::kRuns, Family::kAlphabet256}) {
    Bytes content = MakeContent(family, 30000, 6);
    const int calls = static_cast<int>(RunOneThread(content, 0).calls.size());
    for (int k = 0; k < 12; ++k) {
      const int refuse_at =
          1 + static_cast<int>(rng() % static_cast<unsigned>(calls));
      ExpectSame(content, {4, static_cast<int>(1 + rng() % 3000), 200},
                 refuse_at);
    }
    ExpectSame(content, {4, 1000, 200}, calls);
  }
}

TEST(ParallelDiff, PlanFollowsTheSize) {
  EXPECT_EQ(internal::PlanFor(internal::kOneThreadBelow - 1).threads, 1);
  EXPECT_EQ(internal::PlanFor(64 << 20, 1).threads, 1);
  const ParallelPlan large = internal::PlanFor(64 << 20);
  EXPECT_EQ(large.threads, std::min(internal::UsableThreads(), 256));
  EXPECT_EQ(large.chunk % 256, 0);
  EXPECT_GE(large.chunk, internal::kMinChunk);
  EXPECT_LE(large.chunk, internal::kMaxChunk);
}

TEST(ParallelDiff, CompWriteAllOnLargeContent) {
  // Through the public call, as ruvolt makes it, above the minimum chunk.
  Bytes content =
      MakeContent(Family::kMutatedBlocks, internal::kOneThreadBelow + 5000, 2);
  auto engine = std::make_unique<Compressor>();
  EXPECT_EQ(
      Difference(RunOneThread(content, 0), RunEngine(*engine, content, {}, 0)),
      "");
}

}  // namespace
}  // namespace compress
