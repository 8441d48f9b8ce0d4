// The engine against the worked examples of the format, its sink contract,
// and a brute-force reference of the parse; the decoder on good and
// malformed streams.
#include "compress/compress.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <random>

#include "compress/decode.h"
#include "tests/reference_parse.h"
#include "tests/stream_testing.h"

namespace {

using compress::Compressor;
using compress::DecodeStatus;
using compress::DecodeStream;
using testing_ref::Bytes;
using testing_ref::Calls;
using testing_ref::CompressInPieces;
using testing_ref::RandomContent;
using testing_ref::RecordingSink;
using testing_ref::Repeat;

Bytes Range(int from, int to) {  // from .. to - 1
  Bytes out;
  for (int b = from; b < to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Decodes in one go and returns the content. A fault is recorded with EXPECT, since ASSERT can't
// be used in a function that returns a value, so the caller still gets whatever was decoded before
// the fault.
Bytes Decode(const Bytes& stream) {
  Bytes out;
  auto r = DecodeStream(stream, &out);
  EXPECT_EQ(r.status, DecodeStatus::kOk) << DecodeStatusText(r.status);
  return out;
}

// Heap-held: the engine's fixed arrays are too big for a comfortable stack.
std::unique_ptr<Compressor> NewCompressor() {
  return std::make_unique<Compressor>();
}

// Baseline for the other tests: a new engine gets the content as one piece. The + 1 keeps the
// piece size above zero when the content is empty.
Calls CompressWhole(const Bytes& content) {
  auto c = NewCompressor();
  return CompressInPieces(*c, content, {static_cast<int>(content.size()) + 1});
}

struct WorkedExample {
  const char* name;
  Bytes content;
  Calls calls;  // the sink calls, in order
};

TEST(Engine, WorkedExamples) {
  const Bytes abcd = Range(0x61, 0x71);  // 16 bytes 61..70
  const Bytes pattern = {1, 2, 3, 4, 5, 6, 7, 8};
  // A call holds a literal run, a match, or a run with the match that follows it. In the 300-byte
  // case, FF F0 01 has length - 1 = 0xFF, so 256 bytes at distance 1. F2 A1 01 has length - 1 =
  // 0x2A, so 43 bytes at distance 0x101 = 257, back to the first byte: 1 + 256 + 43 = 300.
  const WorkedExample examples[] = {
      {"empty", {}, {}},
      {"one byte", {0x78}, {{0x00, 0x78}}},
      {"three equal", Repeat(0x61, 3), {{0x02, 0x61, 0x61, 0x61}}},
      {"four equal", Repeat(0x61, 4), {{0x03, 0x61, 0x61, 0x61, 0x61}}},
      {"five equal: overlapping match",
       Repeat(0x61, 5),
       {{0x00, 0x61, 0x30, 0x01}}},
      {"300 equal: oldest of equal matches",
       Repeat(0x61, 300),
       {{0x00, 0x61, 0xFF, 0xF0, 0x01}, {0xF2, 0xA1, 0x01}}},
      {"40 distinct: a full run then a short one",
       Range(0, 40),
       {Join({{0x1F}, Range(0, 32)}), Join({{0x07}, Range(32, 40)})}},
      {"length 16: prefix byte F0",
       Join({abcd, abcd}),
       {Join({{0x0F}, abcd, {0xF0, 0xF0, 0x10}})}},
      {"older copy wins over the nearer one",
       {0x61, 0x62, 0x63, 0x58, 0x61, 0x62, 0x63, 0x59, 0x61, 0x62, 0x63, 0x5A},
       {{0x03, 0x61, 0x62, 0x63, 0x58, 0x20, 0x04},
        {0x00, 0x59, 0x20, 0x08},
        {0x00, 0x5A}}},
      {"17 equal", Repeat(0x41, 17), {{0x00, 0x41, 0xF0, 0xF0, 0x01}}},
      {"8-byte pattern three times",
       Join({pattern, pattern, pattern}),
       {Join({{0x07}, pattern, {0xF0, 0xF0, 0x08}})}},
      {"8-byte pattern cut at 25: length 17",
       Join({pattern, pattern, pattern, {1}}),
       {Join({{0x07}, pattern, {0xF1, 0x00, 0x08}})}},
  };
  for (const auto& ex : examples) {
    SCOPED_TRACE(ex.name);
    // The only check here that sees where one sink call ends and the next begins; the two below
    // work on the joined bytes.
    EXPECT_EQ(CompressWhole(ex.content), ex.calls);
    EXPECT_EQ(testing_ref::ReferenceStream(ex.content),
              testing_ref::Concat(ex.calls));
    // Decodes the expected bytes, not the engine's output, so the decoder is tested even when the
    // engine check fails.
    EXPECT_EQ(Decode(testing_ref::Concat(ex.calls)), ex.content);
  }
}

// A count of 0 ends the stream. With nothing written there is nothing to hand over, and ending it
// a second time must be just as silent.
TEST(Engine, FlushWithoutContentCallsNothing) {
  auto c = NewCompressor();
  RecordingSink rec;
  c->CompWriteInit(rec.Sink());
  const std::uint8_t none = 0;
  EXPECT_EQ(c->CompWrite(&none, 0), 0);
  EXPECT_EQ(c->CompWrite(&none, 0), 0);
  EXPECT_EQ(rec.attempts, 0);
}

TEST(Engine, PassThroughHandsOverTheCallersBytes) {
  auto c = NewCompressor();
  const std::uint8_t* seen = nullptr;
  // Starts at -1 so that a call with count 0 can be told from no call at all.
  int seen_count = -1;
  int calls = 0;
  c->CompWriteInit([&](const std::uint8_t* bytes, int count) {
    ++calls;
    seen = bytes;
    seen_count = count;
    // Only the five-byte call gets a nonzero result, so the 7 seen below must have come from that
    // call.
    return count == 5 ? 7 : 0;
  });
  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  // The third argument 0 selects the pass-through. Here a count of 0 does reach the sink, unlike
  // the flush of an empty stream, and the pointer must be the caller's own, not that of a copy.
  EXPECT_EQ(c->CompWrite(five, 0, 0), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, five);
  EXPECT_EQ(seen_count, 0);
  EXPECT_EQ(c->CompWrite(five, 5, 0), 7);  // the sink's result, unchanged
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, five);
  EXPECT_EQ(seen_count, 5);
}

// Random bytes in which no group of three occurs twice.
Bytes NoRepeatedTriples(std::size_t n) {
  std::mt19937 rng(5);
  // One flag for each possible group of three bytes, 2^24 in all.
  std::vector<bool> seen(1u << 24);
  // Two starting bytes, so that the first draw already completes a triple. A request for fewer
  // than two bytes would still return these two.
  Bytes seq = {0, 0};
  while (seq.size() < n) {
    const auto b = static_cast<std::uint8_t>(rng());
    const std::size_t triple = (std::size_t{seq[seq.size() - 2]} << 16) |
                               (std::size_t{seq.back()} << 8) | b;
    // A repeated triple is dropped and another byte drawn after the same pair. The loop can go on
    // only while that pair has an unused third byte.
    if (seen[triple]) continue;
    seen[triple] = true;
    seq.push_back(b);
  }
  return seq;
}

TEST(Engine, NothingReachesTheSinkUntilTheWindowOverflows) {
  // Matches are at least 3 bytes long, so content without repeated triples is coded as literals
  // alone and the number of calls can be worked out exactly.
  const Bytes content = NoRepeatedTriples(4099);
  auto c = NewCompressor();
  RecordingSink rec;
  c->CompWriteInit(rec.Sink());
  for (std::size_t i = 0; i < 4098; ++i) {
    ASSERT_EQ(c->CompWrite(&content[i], 1), 0);
  }
  EXPECT_EQ(rec.attempts, 0);
  ASSERT_EQ(c->CompWrite(&content[4098], 1), 0);
  // 119 runs of 32 are 3808 literals. With 31 more pending, 3839 bytes have been parsed, which
  // leaves 260 of the 4099 still ahead.
  ASSERT_EQ(rec.calls.size(), 119u);
  for (const Bytes& call : rec.calls) {
    // The prefix byte 0x1F and its 32 literals.
    ASSERT_EQ(call.size(), 33u);
    EXPECT_EQ(call[0], 0x1F);
  }
  ASSERT_EQ(c->CompWrite(content.data(), 0), 0);
  // The rest: 31 pending and 260 more literals, 9 full runs and a run of 3.
  EXPECT_EQ(rec.calls.size(), 119u + 9u + 1u);
  EXPECT_EQ(rec.calls.back(),
            Join({{0x02}, Bytes(content.end() - 3, content.end())}));
  EXPECT_EQ(Decode(testing_ref::Concat(rec.calls)), content);
}

// Contents that exercise the ring: long, wrapping, matches at the extremes
// of the distance range, runs and short periods.
std::vector<std::pair<std::string, Bytes>> RingContents() {
  // Each random block is followed below by its own first 300 bytes, so the block's length is the
  // distance of the repeat: 4094 is the farthest a match may reach, 4095 one too far. The repeat
  // is also longer than the 256 bytes one match can cover.
  const Bytes r4094 = RandomContent(11, 4094, 256);
  const Bytes r4095 = RandomContent(12, 4095, 256);
  Bytes periodic;
  for (int i = 0; i < 20000; ++i)
    periodic.push_back(static_cast<std::uint8_t>("abcab"[i % 5]));
  return {
      {"distance 4094 is reached",
       Join({r4094, Bytes(r4094.begin(), r4094.begin() + 300)})},
      {"distance 4095 is not",
       Join({r4095, Bytes(r4095.begin(), r4095.begin() + 300)})},
      {"three letters, 30000", RandomContent(13, 30000, 3)},
      {"two letters, 70000", RandomContent(14, 70000, 2)},
      {"run then noise",
       Join({Repeat(0, 9000), RandomContent(15, 5000, 256), Repeat(7, 300)})},
      {"short period", periodic},
  };
}

TEST(Engine, SameCallsHoweverTheContentIsDivided) {
  std::mt19937 rng(2024);
  for (const auto& [name, content] : RingContents()) {
    SCOPED_TRACE(name);
    const Calls whole = CompressWhole(content);
    // Two empty logs would compare equal and prove nothing.
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(testing_ref::CallShapeFault(whole), "");
    auto c = NewCompressor();
    EXPECT_EQ(CompressInPieces(*c, content, {1}), whole);
    // Sizes from 1 to 9000 give pieces both shorter and longer than the 4098 bytes the engine can
    // hold back before its first call.
    std::vector<int> random_pieces(64);
    for (int& p : random_pieces)
      p = std::uniform_int_distribution<int>(1, 9000)(rng);
    EXPECT_EQ(CompressInPieces(*c, content, random_pieces), whole);
  }
}

TEST(Engine, AStreamDoesNotDependOnThePreviousOne) {
  const Bytes second = RandomContent(21, 9000, 4);
  // Taken from a new engine, so it can't carry anything over from an earlier stream.
  const Calls fresh = CompressWhole(second);
  auto c = NewCompressor();
  // Leave the whole ring full of other bytes first.
  CompressInPieces(*c, RandomContent(22, 12000, 256), {4096});
  EXPECT_EQ(CompressInPieces(*c, second, {4096}), fresh);
}

TEST(Engine, MatchesTheReferenceParse) {
  struct Case {
    std::uint32_t seed;
    std::size_t length;
    int alphabet;
  };
  std::vector<Case> cases;
  // Lengths on both sides of the limits: 32 for a literal run, 4098 for the content held back
  // before the first call.
  for (std::size_t n : std::vector<std::size_t>{
           0, 1, 2, 3, 4, 5, 31, 32, 33, 259, 260, 4097, 4098, 4099, 8193}) {
    for (int alphabet : {1, 2, 4}) {
      // The alphabet is below 10, so n * 10 + alphabet gives each pair its own seed: length 31
      // with 4 letters has seed 314.
      cases.push_back({static_cast<std::uint32_t>(
                           n * 10 + static_cast<std::size_t>(alphabet)),
                       n, alphabet});
    }
  }
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    // Alphabets of 2 to 4 letters: seed 1 gives 3, seed 2 gives 4, seed 3 gives 2.
    cases.push_back({seed, 70000, 2 + static_cast<int>(seed % 3)});
  }
  cases.push_back({99, 20000, 16});
  cases.push_back({98, 6000, 256});
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << k.seed << " length "
                                    << k.length << " alphabet " << k.alphabet);
    const Bytes content = RandomContent(k.seed, k.length, k.alphabet);
    const Bytes stream = testing_ref::Concat(CompressWhole(content));
    // ASSERT stops at the first difference, and the trace above then names the seed, length and
    // alphabet needed to repeat it.
    ASSERT_EQ(stream, testing_ref::ReferenceStream(content));
    ASSERT_EQ(Decode(stream), content);
  }
  for (const auto& [name, content] : RingContents()) {
    SCOPED_TRACE(name);
    const Bytes stream = testing_ref::Concat(CompressWhole(content));
    ASSERT_EQ(stream, testing_ref::ReferenceStream(content));
    ASSERT_EQ(Decode(stream), content);
  }
}

TEST(Engine, RefusalStopsTheStreamAtOnce) {
  const Bytes content = RandomContent(31, 20000, 256);  // about 625 calls
  // The count from an unrefused run, so that the last two values of k refuse the last call but one
  // and the very last.
  const std::size_t total = CompressWhole(content).size();
  for (int k :
       {1, 2, 100, static_cast<int>(total) - 1, static_cast<int>(total)}) {
    SCOPED_TRACE(k);
    auto c = NewCompressor();
    RecordingSink rec;
    rec.refuse_at = k;
    // A different value for each k, such as -1002 for k = 2, shows that the sink's own result
    // comes back unchanged.
    rec.refusal = -1000 - k;
    c->CompWriteInit(rec.Sink());
    int r = c->CompWrite(content.data(), static_cast<int>(content.size()));
    // The refused call may come only when the stream is ended, so the flush is made if all the
    // content was accepted. After a refusal the engine is not called again.
    if (r == 0) r = c->CompWrite(content.data(), 0);
    EXPECT_EQ(r, -1000 - k);
    EXPECT_EQ(rec.attempts, k);  // nothing called after the refusal
  }
}

struct BadStream {
  const char* name;
  Bytes stream;
  DecodeStatus status;
  // Where the faulty token starts, not where bytes run out: in 00 61 30 the match at 2 lacks its
  // second byte, and the offset is 2.
  std::size_t offset;
  std::size_t decoded;  // bytes of content before the fault
};

TEST(Decoder, RefusesMalformedStreams) {
  // A literal run cut short gives none of its bytes, hence 0 decoded for 02 61 62. Distance 4095
  // after a single byte is reported as too far, because it reaches before the start of the
  // content.
  const BadStream cases[] = {
      {"literal run without its bytes", {0x00}, DecodeStatus::kTruncated, 0, 0},
      {"literal run cut short",
       {0x02, 0x61, 0x62},
       DecodeStatus::kTruncated,
       0,
       0},
      {"match cut short", {0x00, 0x61, 0x30}, DecodeStatus::kTruncated, 2, 1},
      {"extended match cut short",
       {0x00, 0x61, 0xF0, 0xF0},
       DecodeStatus::kTruncated,
       2,
       1},
      {"prefix byte alone", {0x00, 0x61, 0xFF}, DecodeStatus::kTruncated, 2, 1},
      {"distance 0",
       {0x00, 0x61, 0x30, 0x00},
       DecodeStatus::kZeroDistance,
       2,
       1},
      {"distance beyond the content",
       {0x00, 0x61, 0x30, 0x02},
       DecodeStatus::kDistanceTooFar,
       2,
       1},
      {"match before any content",
       {0x20, 0x01},
       DecodeStatus::kDistanceTooFar,
       0,
       0},
      {"distance 4095",
       {0x00, 0x61, 0xFF, 0xFF, 0xFF},
       DecodeStatus::kDistanceTooFar,
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    auto r = DecodeStream(c.stream, &out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(out.size(), c.decoded);
  }
}

TEST(Decoder, TokenBoundaries) {
  // 0x1F is a run of 32 literals, 0x20 a match of 3, 0xEF a match of 15,
  // 0xF0 an extended match.
  const Bytes run32 = Join({{0x1F}, Range(0, 32)});
  EXPECT_EQ(Decode(run32), Range(0, 32));
  // 20 20 is length 3 at distance 0x020 = 32, back to the first byte. The 32 literals all differ,
  // so a wrong distance would show in the result.
  EXPECT_EQ(Decode(Join({run32, {0x20, 0x20}})),
            Join({Range(0, 32), Range(0, 3)}));
  // 0xEF carries the distance's high four bits 0xF: 3872 bytes back.
  Bytes runs;
  // 121 runs of 32 make 3872 = 0xF20 bytes, exactly the distance in EF 20, so that match copies
  // from the very start.
  for (int i = 0; i < 121; ++i)
    runs.insert(runs.end(), run32.begin(), run32.end());
  Bytes content = Decode(runs);
  ASSERT_EQ(content.size(), 3872u);
  EXPECT_EQ(Decode(Join({runs, {0xEF, 0x20}})), Join({content, Range(0, 15)}));
  // The low four bits of the first F0 and the high four of the second form length - 1 = 0x0F, so
  // 16 bytes, the shortest extended match.
  EXPECT_EQ(Decode(Join({run32, {0xF0, 0xF0, 0x20}})),
            Join({Range(0, 32), Range(0, 16)}));
  // The longest match, 256 bytes at distance 1, repeats the single literal by reading bytes it has
  // just written: 1 + 256 = 257.
  EXPECT_EQ(Decode({0x00, 0x61, 0xFF, 0xF0, 0x01}), Repeat(0x61, 257));
}

}  // namespace
