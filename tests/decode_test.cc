// The stream reader: every token kind, every fault at its offset, the
// distance 4095, the stored bytes in pieces of every size, and the history
// kept across the pieces it hands out; held against a slow reference reader
// and against the engine's own streams.
#include "compress/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/reference_decode.h"
#include "tests/stream_testing.h"

namespace {

using compress::DecodeResult;
using compress::DecodeStatus;
using compress::kNoLimit;
using compress::MemorySource;
using compress::StreamReader;
using testing_ref::Bytes;

Bytes Hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Literal runs of 32 (and one shorter) for content.
Bytes LiteralRuns(const Bytes& content) {
  Bytes s;
  for (std::size_t i = 0; i < content.size(); i += 32) {
    const std::size_t n = std::min<std::size_t>(32, content.size() - i);
    s.push_back(static_cast<std::uint8_t>(n - 1));
    s.insert(s.end(), content.begin() + static_cast<long>(i),
             content.begin() + static_cast<long>(i + n));
  }
  return s;
}

// A match token of length 3..256 at distance 1..4095.
Bytes MatchToken(std::size_t length, std::size_t distance) {
  const std::size_t l = length - 1;
  const auto word = static_cast<unsigned>(((l & 0x0F) << 12) | distance);
  if (length <= 15) {
    return {static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word)};
  }
  return {static_cast<std::uint8_t>(0xF0 | (l >> 4)),
          static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word)};
}

struct Outcome {
  DecodeResult result;
  Bytes content;
  std::size_t largest_piece = 0;
};

// The reader over the stream handed out `piece` stored bytes at a time.
Outcome Decode(const Bytes& stream, std::size_t piece = SIZE_MAX,
               std::uint64_t limit = kNoLimit) {
  MemorySource source(stream, piece);
  StreamReader reader(&source, limit);
  Outcome o;
  for (auto p = reader.Read(); !p.empty(); p = reader.Read()) {
    o.content.insert(o.content.end(), p.begin(), p.end());
    o.largest_piece = std::max(o.largest_piece, p.size());
  }
  o.result = reader.result();
  return o;
}

DecodeResult Measure(const Bytes& stream, std::size_t piece = SIZE_MAX,
                     std::uint64_t limit = kNoLimit) {
  MemorySource source(stream, piece);
  return compress::MeasureStream(&source, limit);
}

// Reader, measure and reference agree on status, offset, size and content.
void ExpectAgreement(const Bytes& stream, std::size_t piece,
                     std::uint64_t limit, const std::string& where) {
  const testing_ref::ReferenceResult ref =
      testing_ref::ReferenceDecode(stream, limit);
  const Outcome d = Decode(stream, piece, limit);
  const DecodeResult m = Measure(stream, piece, limit);
  EXPECT_EQ(d.result.status, ref.status) << where;
  EXPECT_EQ(m.status, ref.status) << where;
  if (ref.status != DecodeStatus::kOk) {
    EXPECT_EQ(d.result.offset, ref.offset) << where;
    EXPECT_EQ(m.offset, ref.offset) << where;
  }
  EXPECT_EQ(d.result.size, ref.content.size()) << where;
  EXPECT_EQ(m.size, ref.content.size()) << where;
  EXPECT_TRUE(d.content == ref.content) << where;
}

TEST(StreamReaderTest, EveryTokenKind) {
  const Bytes a32 = Bytes(32, 'a');
  const Bytes block = testing_ref::RandomContent(1, 3841, 256);
  struct Case {
    const char* what;
    Bytes stream;
    Bytes content;
  } cases[] = {
      {"empty stream", {}, {}},
      {"literal run of 1", Hex("00 78"), Hex("78")},
      {"literal run of 32 (0x1f)", Join({Hex("1f"), a32}), a32},
      // 61 62 63, then 0x20 0x03: length 3 at distance 3.
      {"match of 3 (0x20)", Hex("02 61 62 63 20 03"), Hex("61 62 63 61 62 63")},
      {"match of 15", Hex("00 61 e0 01"), Bytes(16, 'a')},
      // 0xef: length 15 at a distance of 0xf00 or more, here 3841.
      {"match of 15 (0xef)", Join({LiteralRuns(block), Hex("ef 01")}),
       Join({block, Bytes(block.begin(), block.begin() + 15)})},
      {"extended 16 (0xf0 and word 0xf...)", Hex("00 61 f0 f0 01"),
       Bytes(17, 'a')},
      {"extended 17 (0xf1 and word 0x0...)", Hex("00 61 f1 00 01"),
       Bytes(18, 'a')},
      {"extended 256 (0xff)", Hex("00 61 ff f0 01"), Bytes(257, 'a')},
      // 300 bytes: 1 literal, 256 at distance 1, 43 at distance 257.
      {"back to the first byte", Hex("00 61 ff f0 01 f2 a1 01"),
       Bytes(300, 'a')},
      // Length 5 at distance 2 overlaps its own result.
      {"overlapping copy", Hex("01 61 62 40 02"), Hex("61 62 61 62 61 62 61")},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, SIZE_MAX}) {
      const Outcome o = Decode(c.stream, piece);
      EXPECT_EQ(o.result.status, DecodeStatus::kOk) << c.what;
      EXPECT_EQ(o.content, c.content) << c.what << ", pieces of " << piece;
      EXPECT_EQ(o.result.size, c.content.size()) << c.what;
      EXPECT_EQ(Measure(c.stream, piece).size, c.content.size()) << c.what;
    }
  }
}

// Each fault at the offset of its token, the content before it kept, and
// the same from the measure; checks made in the order of the header.
TEST(StreamReaderTest, EveryFaultAtItsToken) {
  using S = DecodeStatus;
  struct Case {
    const char* stream;
    std::uint64_t limit;
    S status;
    std::uint64_t offset;
    std::uint64_t size;
  } cases[] = {
      {"20 01", kNoLimit, S::kDistanceTooFar, 0, 0},
      {"00 61 30 02", kNoLimit, S::kDistanceTooFar, 2, 1},
      {"00 61 20 00", kNoLimit, S::kZeroDistance, 2, 1},
      {"00 61 f0 f0 00", kNoLimit, S::kZeroDistance, 2, 1},
      // Distance 4095 with one byte produced: too far comes first.
      {"00 61 ff ff ff", kNoLimit, S::kDistanceTooFar, 2, 1},
      // Cut short: a literal run, a match word, an extended token.
      {"00", kNoLimit, S::kTruncated, 0, 0},
      {"1f 00", kNoLimit, S::kTruncated, 0, 0},
      {"00 61 02 62 63", kNoLimit, S::kTruncated, 2, 1},
      {"00 61 30", kNoLimit, S::kTruncated, 2, 1},
      {"00 61 f0 f0", kNoLimit, S::kTruncated, 2, 1},
      {"00 61 f0", kNoLimit, S::kTruncated, 2, 1},
      // The limit: 5 bytes fit in 5, not in 4; the fault is at the token
      // that goes beyond, a cut-short token is cut short first.
      {"00 61 30 01", 5, S::kOk, 0, 5},
      {"00 61 30 01", 4, S::kOverLimit, 2, 1},
      {"00 61", 0, S::kOverLimit, 0, 0},
      {"01 61", 0, S::kTruncated, 0, 0},
      {"00 61 30 00", 1, S::kZeroDistance, 2, 1},
  };
  for (const Case& c : cases) {
    const Bytes stream = Hex(c.stream);
    for (std::size_t piece : {std::size_t{1}, SIZE_MAX}) {
      const Outcome o = Decode(stream, piece, c.limit);
      const DecodeResult m = Measure(stream, piece, c.limit);
      for (const DecodeResult& r : {o.result, m}) {
        EXPECT_EQ(r.status, c.status) << c.stream;
        EXPECT_EQ(r.offset, c.offset) << c.stream;
        EXPECT_EQ(r.size, c.size) << c.stream;
      }
      EXPECT_EQ(o.content.size(), c.size) << c.stream;
    }
    ExpectAgreement(stream, SIZE_MAX, c.limit, c.stream);
  }
}

TEST(StreamReaderTest, DistanceBeyondTheHistory) {
  // 4095 bytes, then a match at distance 4095: the twelve bits allow it,
  // but no writer keeps more than 4094 bytes of history.
  Bytes content(4095);
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  const Bytes runs = LiteralRuns(content);
  const Bytes far = Join({runs, Hex("2f ff")});
  const Bytes near = Join({runs, Hex("2f fe")});
  const Outcome o = Decode(far);
  EXPECT_EQ(o.result.status, DecodeStatus::kBeyondHistory);
  EXPECT_EQ(o.result.offset, runs.size());
  EXPECT_EQ(o.content, content);
  EXPECT_EQ(Measure(far).status, DecodeStatus::kBeyondHistory);
  Bytes whole;
  EXPECT_EQ(compress::DecodeStream(far, &whole).status,
            DecodeStatus::kBeyondHistory);
  EXPECT_EQ(std::string(compress::DecodeStatusText(o.result.status)),
            "match distance 4095, beyond the 4094-byte history");

  const Outcome n = Decode(near);
  EXPECT_EQ(n.result.status, DecodeStatus::kOk);
  ASSERT_EQ(n.content.size(), 4098u);
  EXPECT_EQ(Bytes(n.content.begin() + 4095, n.content.end()),
            Bytes(content.begin() + 1, content.begin() + 4));
}

// Content far longer than one piece, every match at distance 4094, the
// most the history holds: each piece handed out must keep exactly the
// bytes that the next one reaches back to.
TEST(StreamReaderTest, HistoryAcrossPieces) {
  const Bytes block = testing_ref::RandomContent(99, 4094, 256);
  Bytes stream = LiteralRuns(block);
  Bytes content = block;
  // Lengths cycling through all of 3..256, so that pieces end everywhere.
  for (std::size_t i = 0; content.size() < 5 * StreamReader::kPieceSize; ++i) {
    const std::size_t length = 3 + i % 254;
    const Bytes t = MatchToken(length, 4094);
    stream.insert(stream.end(), t.begin(), t.end());
    for (std::size_t k = 0; k < length; ++k) {
      content.push_back(content[content.size() - 4094]);
    }
  }
  for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, SIZE_MAX}) {
    const Outcome o = Decode(stream, piece);
    EXPECT_EQ(o.result.status, DecodeStatus::kOk) << piece;
    EXPECT_TRUE(o.content == content) << "pieces of " << piece;
    EXPECT_LE(o.largest_piece, StreamReader::kPieceSize);
  }
}

// Matches shorter and longer than their distance, at every distance up to
// past their length: the copy that doubles its step must give what byte by
// byte gives.
TEST(StreamReaderTest, OverlappingMatchesAtEveryDistance) {
  const Bytes start = testing_ref::RandomContent(5, 300, 256);
  for (std::size_t distance = 1; distance <= 300; ++distance) {
    for (std::size_t length : {3u, 15u, 16u, 100u, 255u, 256u}) {
      const Bytes stream =
          Join({LiteralRuns(start), MatchToken(length, distance)});
      ExpectAgreement(stream, SIZE_MAX, kNoLimit,
                      "distance " + std::to_string(distance) + " length " +
                          std::to_string(length));
    }
  }
}

// The engine's streams, whole and broken, with the stored bytes handed out
// in pieces of every size from 1 to 70 and a few large ones.
TEST(StreamReaderTest, EngineStreamsInPiecesOfEverySize) {
  const std::uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  Bytes text(60000);
  for (auto& b : text)
    b = static_cast<std::uint8_t>("abcab cabbage "[rng() % 14]);
  const Bytes noise = testing_ref::RandomContent(seed, 20000, 256);
  const Bytes contents[] = {Bytes{}, Hex("78"), text, noise,
                            Join({noise, text, noise})};
  for (const Bytes& content : contents) {
    const Bytes clean = testing_ref::CompressedStream(content);
    {
      const Outcome o = Decode(clean);
      EXPECT_EQ(o.result.status, DecodeStatus::kOk);
      EXPECT_TRUE(o.content == content) << "content " << content.size();
    }
    for (int round = 0; round < 40; ++round) {
      Bytes s = clean;
      if (round > 0 && !s.empty()) {
        // A few bytes changed, sometimes the end cut off.
        for (int k = 0; k < 1 + round % 3; ++k) {
          s[rng() % s.size()] = static_cast<std::uint8_t>(rng());
        }
        if (round % 4 == 0) s.resize(rng() % s.size());
      }
      const std::size_t piece =
          round < 35 ? static_cast<std::size_t>(1 + rng() % 70)
                     : static_cast<std::size_t>(1000 + rng() % 100000);
      ExpectAgreement(s, piece, kNoLimit,
                      "seed " + std::to_string(seed) + " content " +
                          std::to_string(content.size()) + " round " +
                          std::to_string(round) + " pieces of " +
                          std::to_string(piece));
    }
  }
  // Every piece size on one stream.
  const Bytes stream = testing_ref::CompressedStream(Join({text, noise}));
  for (std::size_t piece = 1; piece <= 70; ++piece) {
    ExpectAgreement(stream, piece, kNoLimit,
                    "pieces of " + std::to_string(piece));
  }
}

TEST(StreamReaderTest, WholeBufferConvenience) {
  const Bytes content = testing_ref::RandomContent(3, 200000, 4);
  Bytes out = {1, 2, 3};  // replaced, not appended to
  const DecodeResult r =
      compress::DecodeStream(testing_ref::CompressedStream(content), &out);
  EXPECT_EQ(r.status, DecodeStatus::kOk);
  EXPECT_EQ(r.size, content.size());
  EXPECT_TRUE(out == content);
}

}  // namespace
