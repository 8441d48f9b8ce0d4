// The format library: byte order over spans, the record file's header and
// limit, the BTF marks and the rules that readers apply, and TRON code both
// ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/btf.h"
#include "format/byteorder.h"
#include "format/recfile.h"
#include "format/tcode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteOrderTest, EachOrderAsNamed) {
  const Bytes b = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};
  EXPECT_EQ(format::LoadLE16(b, 1), 0x3412);
  EXPECT_EQ(format::LoadBE16(b, 1), 0x1234);
  EXPECT_EQ(format::LoadLE32(b, 1), 0x78563412u);
  EXPECT_EQ(format::LoadBE32(b, 1), 0x12345678u);
  EXPECT_EQ(format::LoadLE32(b, 2), 0x9A785634u);  // top bit set

  Bytes out(6, 0xEE);
  format::StoreLE16(out, 1, 0xFFFD);
  EXPECT_EQ(out, (Bytes{0xEE, 0xFD, 0xFF, 0xEE, 0xEE, 0xEE}));
  format::StoreBE16(out, 4, 0x1234);
  EXPECT_EQ(out, (Bytes{0xEE, 0xFD, 0xFF, 0xEE, 0x12, 0x34}));
  format::StoreLE32(out, 0, 158);
  EXPECT_EQ(out, (Bytes{0x9E, 0x00, 0x00, 0x00, 0x12, 0x34}));
  format::StoreBE32(out, 2, 0x12345678);
  EXPECT_EQ(out, (Bytes{0x9E, 0x00, 0x12, 0x34, 0x56, 0x78}));
}

// --- the record file -------------------------------------------------------

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(RecFileTest, OneMagicTestForBothForms) {
  using format::rec::Magic;
  struct Case {
    Bytes bytes;
    Magic magic;
  } cases[] = {
      // Each group of four stored in reverse: "RuVo" "ltRe" "cDat".
      {Str("oVuReRtltaDc"), Magic::kNormal},
      {Str("oVureRtltaDc"), Magic::kSysProc},
      // What follows the twelve characters is not looked at.
      {Str("oVuReRtltaDc\xff\xff\xff\xff tail"), Magic::kNormal},
      {Str("oVuReRtltaD"), Magic::kNone},  // 11 bytes
      {Str("oVuReRtltaDC"), Magic::kNone},
      {Str("oVuSeRtltaDc"), Magic::kNone},
      {Str("RuVoltRecDat"), Magic::kNone},  // the text as it reads
      {Bytes{}, Magic::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format::rec::MagicOf(c.bytes), c.magic)
        << std::string(c.bytes.begin(), c.bytes.end());
  }
}

TEST(RecFileTest, HeaderAsRuvoltWritesIt) {
  Bytes h(16);
  format::rec::PutHeader(h, format::rec::Magic::kNormal, 17);
  EXPECT_EQ(h, Str(std::string("oVuReRtltaDc\x11\0\0\0", 16)));
  EXPECT_EQ(format::rec::ContentSize(h), 17u);
  format::rec::PutHeader(h, format::rec::Magic::kSysProc, 0x12345678);
  EXPECT_EQ(h, Str("oVureRtltaDc\x78\x56\x34\x12"));
  EXPECT_EQ(format::rec::MagicOf(h), format::rec::Magic::kSysProc);
}

TEST(RecFileTest, RoundedSizeAndTheContentLimit) {
  const std::int64_t cases[][2] = {{0, 0},
                                   {1, 8},
                                   {8, 8},
                                   {9, 16},
                                   {16, 16},
                                   {17, 24},
                                   {1073741816, 1073741816}};
  for (const auto& c : cases) {
    EXPECT_EQ(format::rec::RoundedSize(c[0]), c[1]) << c[0];
  }
  // Twice the rounded size of the largest content is the largest block
  // that stays a signed 32-bit count.
  EXPECT_EQ(format::rec::kMaxContent, 1073741816u);
  EXPECT_EQ(2 * format::rec::RoundedSize(format::rec::kMaxContent), 2147483632);
}

// --- BTF marks and rules ---------------------------------------------------

TEST(BtfRulesTest, Marks) {
  using format::btf::Mark;
  struct Case {
    Bytes bytes;
    Mark mark;
  } cases[] = {
      {{0xFD, 0xFF, 0xFF, 0xFF}, Mark::kEntry},
      {{0xFD, 0xFF, 0x00, 0x00}, Mark::kEnd},
      {{0xFD, 0xFF, 0x01, 0x00}, Mark::kBad},
      {{0xFD, 0xFF, 0xFF, 0xFE}, Mark::kBad},
      {{0xFC, 0xFF, 0xFF, 0xFF}, Mark::kBad},
      {{0xFF, 0xFD, 0xFF, 0xFF}, Mark::kBad},  // the other byte order
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format::btf::MarkOf(c.bytes), c.mark)
        << int{c.bytes[0]} << " " << int{c.bytes[2]};
  }
  Bytes m(4);
  format::btf::PutMark(m, Mark::kEntry);
  EXPECT_EQ(m, (Bytes{0xFD, 0xFF, 0xFF, 0xFF}));
  format::btf::PutMark(m, Mark::kEnd);
  EXPECT_EQ(m, (Bytes{0xFD, 0xFF, 0x00, 0x00}));
}

TEST(BtfRulesTest, HeaderBytes) {
  using format::btf::Compac;
  Bytes h(144);
  const struct {
    std::uint8_t fmark, compac;
    bool valid;
    Compac kind;
  } cases[] = {
      {0xFF, 0x00, true, Compac::kPlain},
      {0xFF, 0x80, true, Compac::kCompacted},
      {0xFF, 0x40, true, Compac::kUnknown},
      {0xFF, 0x01, true, Compac::kUnknown},
      {0xFE, 0x00, false, Compac::kPlain},
      {0x00, 0x80, false, Compac::kCompacted},
  };
  for (const auto& c : cases) {
    h[format::btf::kFmarkOff] = c.fmark;
    h[format::btf::kCompacOff] = c.compac;
    EXPECT_EQ(format::btf::FmarkValid(h), c.valid) << int{c.fmark};
    EXPECT_EQ(format::btf::CompacOf(h), c.kind) << int{c.compac};
  }
}

TEST(BtfRulesTest, RecordsFitTheirEntry) {
  const struct {
    std::uint64_t left;
    std::uint32_t rlen;
    bool fits;
  } cases[] = {
      {8, 0, true},   // a header and nothing else, ending the entry
      {7, 0, false},  // not even the header
      {0, 0, false},
      {11, 3, true},
      {10, 3, false},  // one byte beyond
      {20, 12, true},
      {0xFFFFFFFF, 0xFFFFFFFF, false},  // 8 + rlen does not wrap
      {0x100000007, 0xFFFFFFFF, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format::btf::RecordFits(c.left, c.rlen), c.fits)
        << c.left << " " << c.rlen;
  }
  EXPECT_TRUE(format::btf::IsLink(0));
  EXPECT_FALSE(format::btf::IsLink(1));
  EXPECT_FALSE(format::btf::IsLink(0x8000));
  EXPECT_FALSE(format::btf::LinkLengthValid(11));
  EXPECT_TRUE(format::btf::LinkLengthValid(12));
  EXPECT_FALSE(format::btf::LinkLengthValid(13));
}

// --- TRON code -------------------------------------------------------------

TEST(TronCodeTest, EverySingleByteCharacterComesBack) {
  for (int c = 1; c < 0x80; ++c) {
    const char text[2] = {static_cast<char>(c), 0};
    std::uint16_t code = 0;
    ASSERT_EQ(format::EucToTron(text, &code), 1) << c;
    // The percent sign shares the ideographic space with the space.
    const char back = c == '%' ? ' ' : static_cast<char>(c);
    EXPECT_EQ(format::AsciiOfTron(code), back) << c;
  }
  EXPECT_EQ(format::AsciiOfTron(0x2121), ' ');
  EXPECT_EQ(format::AsciiOfTron(0x2422), 0);  // a kana: no single byte
  EXPECT_EQ(format::AsciiOfTron(0), 0);
}

TEST(TronCodeTest, EveryPairComesBack) {
  for (int b1 = 0x80; b1 < 0x100; ++b1) {
    for (int b2 = 0x80; b2 < 0x100; ++b2) {
      const char text[3] = {static_cast<char>(b1), static_cast<char>(b2), 0};
      std::uint16_t code = 0;
      ASSERT_EQ(format::EucToTron(text, &code), 2);
      std::uint8_t c1 = 0;
      std::uint8_t c2 = 0;
      ASSERT_TRUE(format::EucOfTron(code, &c1, &c2));
      EXPECT_EQ(c1, b1);
      EXPECT_EQ(c2, b2);
    }
  }
  std::uint8_t c1 = 0;
  std::uint8_t c2 = 0;
  EXPECT_FALSE(format::EucOfTron(0x8000, &c1, &c2));
  EXPECT_FALSE(format::EucOfTron(0x2180, &c1, &c2));
}

TEST(TronCodeTest, NamesAreHostValues) {
  std::uint16_t places[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
  EXPECT_EQ(format::EucToTronName(places, "A\xA4\xA2"), 0);
  EXPECT_EQ(places[0], 0x2341);
  EXPECT_EQ(places[1], 0x2422);
  EXPECT_EQ(places[2], 0);
  EXPECT_EQ(places[3], 0);
  // A bad sequence stops the name and gives -1; the rest is zeros.
  EXPECT_EQ(format::EucToTronName(places,
                                  "AB\xB0"
                                  "C"),
            -1);
  EXPECT_EQ(places[1], 0x2342);
  EXPECT_EQ(places[2], 0);
  // Full places leave the rest of the text unread, bad or not.
  EXPECT_EQ(format::EucToTronName(places, "ABCD\xB0"), 0);
  EXPECT_EQ(places[3], 0x2344);
}

}  // namespace
