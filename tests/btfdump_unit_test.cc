// btfdump's pieces on their own: names back from TRON code, escaping, the
// stream meter held against the decoder, and the BTF walk over many broken
// copies of small files (it must never read astray, and what it passes must
// account for every byte).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "builder/byteorder.h"
#include "builder/tcode.h"
#include "compress/decode.h"
#include "dump/btfwalk.h"
#include "dump/files.h"
#include "dump/meter.h"
#include "dump/text.h"
#include "tests/fixtures.h"
#include "tests/stream_testing.h"

namespace {

using fixtures::Bytes;
using fixtures::Cat;
using fixtures::Hex;
using fixtures::TempDir;

Bytes Compress(const Bytes& content) {
  return testing_ref::CompressedStream(content);
}

// --- names and escapes -----------------------------------------------------

// A name as vostic stores it: etotcs of the text into 20 places, whose
// codes are already in file order and are copied into the header as they
// are.
std::string NameOf(const std::string& text) {
  std::uint16_t places[20];
  builder::etotcs(places, text.c_str(), 20);
  std::uint8_t raw[40];
  std::memcpy(raw, places, sizeof raw);
  return dump::TronName(raw);
}

TEST(TronNameTest, BackFromWhatTheBuilderStores) {
  builder::TestEndian();
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      // The full-width forms the builder makes read back as ASCII.
      {"AB", "AB"},
      {"09", "09"},
      {"x.y-z~!", "x.y-z~!"},
      // "%" and " " both stand for the ideographic space.
      {"a%b c", "a b c"},
      // The reverse solidus is stored as the yen sign, shown as EUC A1 EF;
      // a double quote stays EUC too, so it never ends the quoted name.
      {"\\", "\xa1\xef"},
      {"\"", "\xa1\xc9"},
      // A full-width letter typed as EUC is the same code as the letter.
      {"\xa3\xc1", "A"},
      // A two-byte character is its own EUC pair again.
      {"\xa4\xa2", "\xa4\xa2"},
      // Control characters keep their value: shown escaped, never raw.
      {"A\tB", "A\\x09B"},
      {"\x1b", "\\x1b"},
      {"\x7f", "\\x7f"},
      // Pairs that are no printable EUC character (0x8E is no row byte, 0xFF
      // none at all) are escaped byte by byte.
      {"\x8e\xb1", "\\x8e\\xb1"},
      {"\xff\xff", "\\xff\\xff"},
      // Only the first 20 characters are stored.
      {"ABCDEFGHIJKLMNOPQRSTUV", "ABCDEFGHIJKLMNOPQRST"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameOf(c.text), c.shown)
        << fixtures::ToHex(Bytes(c.text.begin(), c.text.end()));
  }
}

TEST(TronNameTest, CodesNoTextGives) {
  builder::TestEndian();
  struct Case {
    Bytes codes;  // little-endian, padded to 20 places below
    std::string shown;
  } cases[] = {
      // A code with a byte of 0x80 or more: no EUC text gives it.
      {Hex("00 80"), "\\x{8000}"},
      {Hex("41 23 ff 00"), "A\\x{00ff}"},
      // 0x0041 comes only from the bytes 80 C1.
      {Hex("41 00"), "\\x80\\xc1"},
      // The name ends at the first 0 code, whatever follows.
      {Hex("41 23 00 00 42 23"), "A"},
  };
  for (const Case& c : cases) {
    Bytes raw = c.codes;
    raw.resize(40, 0);
    EXPECT_EQ(dump::TronName(raw.data()), c.shown) << fixtures::ToHex(c.codes);
  }
}

TEST(EscapeTest, OnlyPrintableAsciiPasses) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"dir/a.btf", "dir/a.btf"},
      {"a b~", "a b~"},
      {"a\x1b[31m", "a\\x1b[31m"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f\x9b", "\\x7f\\x9b"},
      {"\xc3\xa9", "\\xc3\\xa9"},
      // The escape character itself, and the quote that frames names.
      {"\\x41", "\\x5cx41"},
      {"\"", "\\x22"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump::Escape(c.in), c.out) << c.out;
}

// --- the stream meter ------------------------------------------------------

dump::StreamMeasure Measure(const Bytes& stream,
                            std::uint64_t limit = UINT64_MAX) {
  dump::MemorySource src(stream);
  return dump::MeasureStream(src, limit);
}

TEST(MeterTest, HandMadeStreams) {
  using F = dump::StreamFault;
  struct Case {
    const char* stream;
    std::uint64_t limit;
    F fault;
    std::uint64_t offset;
    std::uint64_t size;
  } cases[] = {
      {"", UINT64_MAX, F::kNone, 0, 0},
      {"00 78", UINT64_MAX, F::kNone, 0, 1},
      // One literal, then length 4 at distance 1 over its own result.
      {"00 61 30 01", UINT64_MAX, F::kNone, 0, 5},
      // 300 bytes: 1 literal, 256 at distance 1, 43 at distance 257.
      {"00 61 ff f0 01 f2 a1 01", UINT64_MAX, F::kNone, 0, 300},
      // Nothing produced yet, so distance 1 reaches before the start.
      {"20 01", UINT64_MAX, F::kDistanceTooFar, 0, 0},
      {"00 61 30 02", UINT64_MAX, F::kDistanceTooFar, 2, 1},
      {"00 61 20 00", UINT64_MAX, F::kZeroDistance, 2, 1},
      {"00 61 f0 f0 00", UINT64_MAX, F::kZeroDistance, 2, 1},
      // Cut short: a literal run, a match word, an extended token.
      {"1f 00", UINT64_MAX, F::kTruncated, 0, 0},
      {"00 61 30", UINT64_MAX, F::kTruncated, 2, 1},
      {"00 61 f0 f0", UINT64_MAX, F::kTruncated, 2, 1},
      {"00 61 f0", UINT64_MAX, F::kTruncated, 2, 1},
      // The limit: 5 bytes fit in 5, not in 4; the fault is at the token
      // that goes beyond.
      {"00 61 30 01", 5, F::kNone, 0, 5},
      {"00 61 30 01", 4, F::kOverLimit, 2, 1},
      {"00 61", 0, F::kOverLimit, 0, 0},
  };
  for (const Case& c : cases) {
    const dump::StreamMeasure m = Measure(Hex(c.stream), c.limit);
    EXPECT_EQ(m.fault, c.fault) << c.stream;
    EXPECT_EQ(m.offset, c.offset) << c.stream;
    EXPECT_EQ(m.size, c.size) << c.stream;
  }
}

TEST(MeterTest, DistanceBeyondTheHistory) {
  // 4095 literal bytes, then a match at distance 4095: the twelve bits
  // allow it, but no writer keeps more than 4094 bytes of history.
  Bytes content(4095);
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  Bytes stream;
  for (std::size_t i = 0; i < content.size(); i += 32) {
    const std::size_t n = std::min<std::size_t>(32, content.size() - i);
    stream.push_back(static_cast<std::uint8_t>(n - 1));
    stream.insert(stream.end(), content.begin() + static_cast<long>(i),
                  content.begin() + static_cast<long>(i + n));
  }
  const std::size_t token = stream.size();
  Bytes far = Cat({stream, Hex("2f ff")});
  Bytes near = Cat({stream, Hex("2f fe")});
  std::vector<std::uint8_t> out;
  ASSERT_EQ(compress::DecodeStream(far, &out).status,
            compress::DecodeStatus::kBeyondHistory);
  EXPECT_EQ(Measure(far).fault, dump::StreamFault::kBeyondHistory);
  EXPECT_EQ(Measure(far).offset, token);
  EXPECT_EQ(Measure(near).fault, dump::StreamFault::kNone);
  EXPECT_EQ(Measure(near).size, 4098u);
}

// Mutated engine streams: the meter accepts exactly what the decoder
// accepts, with the same size, fault and offset, and reading the stream
// from a file in 64 KiB pieces changes nothing.
TEST(MeterTest, AgreesWithTheDecoder) {
  const std::uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  TempDir dir;
  // Text-like content gives many matches; random bytes long literal runs.
  Bytes text(200000);
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<std::uint8_t>("abcab cabbage "[rng() % 14]);
  }
  Bytes noise(100000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const Bytes contents[] = {Bytes{}, Hex("78"), text, noise,
                            Cat({noise, text, noise})};
  for (const Bytes& content : contents) {
    const Bytes clean = Compress(content);
    for (int round = 0; round < 60; ++round) {
      Bytes s = clean;
      if (round > 0 && !s.empty()) {
        // A few bytes changed, sometimes the end cut off.
        for (int k = 0; k < 1 + round % 3; ++k) {
          s[rng() % s.size()] = static_cast<std::uint8_t>(rng());
        }
        if (round % 4 == 0) s.resize(rng() % s.size());
      }
      std::vector<std::uint8_t> out;
      const compress::DecodeResult d = compress::DecodeStream(s, &out);
      const dump::StreamMeasure m = Measure(s);
      const std::string where = "seed " + std::to_string(seed) + " content " +
                                std::to_string(content.size()) + " round " +
                                std::to_string(round);
      EXPECT_EQ(dump::StreamFaultText(m.fault),
                std::string(compress::DecodeStatusText(d.status)))
          << where;
      EXPECT_EQ(m.size, out.size()) << where;
      if (d.status != compress::DecodeStatus::kOk) {
        EXPECT_EQ(m.offset, d.offset) << where;
      } else if (round == 0) {
        EXPECT_EQ(out, content) << where;
      }
      // The same from a file, a few bytes in, in pieces.
      if (round % 10 == 0) {
        dir.Write("s", Cat({Hex("aa bb cc"), s}));
        dump::InputFile in;
        std::string why;
        ASSERT_TRUE(in.Open(dir.Path("s"), &why)) << why;
        dump::FileSource src(in, 3, s.size());
        const dump::StreamMeasure fm = dump::MeasureStream(src, UINT64_MAX);
        EXPECT_FALSE(src.failed());
        EXPECT_EQ(fm.fault, m.fault) << where;
        EXPECT_EQ(fm.offset, m.offset) << where;
        EXPECT_EQ(fm.size, m.size) << where;
      }
    }
  }
}

// --- the walk over broken files -------------------------------------------

// Adds up what the walk reports, to hold it against the file's length.
class Tally : public dump::BtfVisitor {
 public:
  void Entry(const dump::EntryInfo& e) override {
    stored += 4 + 144 + (e.flen - 140);
    plain.push_back(e.compac == 0 ? e.flen - 140 : e.decoded);
    used.push_back(0);
  }
  void Record(const dump::EntryInfo&, const dump::RecordInfo& r) override {
    used.back() += 8 + std::uint64_t{r.rlen};
    if (r.in_memory) {
      EXPECT_EQ(r.body.size(), r.rlen);
    }
  }
  std::uint64_t stored = 0;
  std::vector<std::uint64_t> plain;  // record bytes of each entry
  std::vector<std::uint64_t> used;   // what its records cover
};

TEST(WalkTest, BrokenCopiesNeverPassUnaccounted) {
  builder::TestEndian();
  using fixtures::DataRecord;
  using fixtures::Entry;
  using fixtures::LinkRecord;
  const Bytes plain =
      Cat({Entry(1, {DataRecord(1, 2, Hex("78 79 7a")),
                     LinkRecord(2, {1, 2, 3, 4, 5})}),
           Entry(2, {DataRecord(3, 0, Bytes(40, 'g'))}), fixtures::EndMark()});
  // The same records, compacted: header with compac 0x80 and the stream.
  Bytes records =
      Cat({DataRecord(1, 2, Bytes(30, 'x')), LinkRecord(2, {1, 0, 0, 0, 0})});
  Bytes stream = Compress(records);
  fixtures::HeaderFields f;
  f.flen = static_cast<std::uint32_t>(140 + stream.size());
  f.compac = 0x80;
  const Bytes compacted =
      Cat({fixtures::EntryMark(), fixtures::Header(f), stream,
           fixtures::EntryMark(), fixtures::Header({140, 0x80, 0xFF, 2, 0, 0}),
           fixtures::EndMark()});

  const std::uint32_t seed = 7;
  std::mt19937 rng(seed);
  TempDir dir;
  int passed = 0;
  int failed = 0;
  for (const Bytes* base : {&plain, &compacted}) {
    for (int round = 0; round < 400; ++round) {
      Bytes b = *base;
      if (round > 0) {
        b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        if (round % 5 == 0) b.resize(rng() % b.size());
        if (round % 7 == 0) b.push_back(static_cast<std::uint8_t>(rng()));
      }
      dir.Write("f", b);
      dump::InputFile in;
      std::string why;
      ASSERT_TRUE(in.Open(dir.Path("f"), &why)) << why;
      Tally t;
      const dump::BtfReport r = dump::WalkBtf(in, &t);
      const std::string where = "seed " + std::to_string(seed) + " round " +
                                std::to_string(round) + "\n" +
                                fixtures::ToHex(b);
      if (r.fault.has_value()) {
        ++failed;
        const std::uint64_t bound = r.fault->entry.has_value()
                                        ? (t.plain.empty() ? 0 : t.plain.back())
                                        : b.size();
        EXPECT_LE(r.fault->offset, bound) << r.fault->Text() << where;
        continue;
      }
      ++passed;
      // A pass: entries and end mark make up the whole file, and the
      // records of each entry fill it exactly.
      EXPECT_EQ(t.stored + 4, b.size()) << where;
      EXPECT_EQ(t.plain, t.used) << where;
      EXPECT_EQ(r.entries, t.plain.size()) << where;
    }
  }
  // Both outcomes occur, so both branches above were exercised.
  EXPECT_GT(passed, 2);
  EXPECT_GT(failed, 100);
}

}  // namespace
