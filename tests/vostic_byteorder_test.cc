// Byte order: fields must come out little-endian on every host, so the
// swap path is run here by setting BigEndian by hand.
#include <cstdint>
#include <cstring>

#include "builder/byteorder.h"
#include "gtest/gtest.h"

namespace builder {
namespace {

class ByteOrderTest : public ::testing::Test {
 protected:
  void TearDown() override { TestEndian(); }
};

struct WordCase {
  int big_endian;
  int value;
  int expected;
};

TEST_F(ByteOrderTest, CnvWKeepsOrExchangesTheLow16Bits) {
  const WordCase cases[] = {
      {0, 0xFFFD, 0xFFFD},
      {0, 0x1234, 0x1234},
      {0, 0x7ABCD, 0xABCD},  // bits above the low 16 are dropped
      {0, -1, 0xFFFF},
      {1, 0x1234, 0x3412},
      {1, 0x00FF, 0xFF00},
      {1, 0x5A5A1234, 0x3412},  // high bits have no effect
      {1, -1, 0xFFFF},
  };
  for (const WordCase& c : cases) {
    BigEndian = c.big_endian;
    EXPECT_EQ(CnvW(c.value), c.expected)
        << std::hex << "BigEndian " << c.big_endian << " value " << c.value;
  }
}

TEST_F(ByteOrderTest, CnvLKeepsOrReversesAllFourBytes) {
  struct Case {
    int big_endian;
    std::uint32_t value;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0, 158, 158},
      {0, 0x12345678, 0x12345678},
      {1, 0x12345678, 0x78563412},
      {1, 158, 0x9E000000},
      {1, 0xFF000001, 0x010000FF},
  };
  for (const Case& c : cases) {
    BigEndian = c.big_endian;
    EXPECT_EQ(CnvL(c.value), c.expected)
        << std::hex << "BigEndian " << c.big_endian << " value " << c.value;
  }
}

TEST_F(ByteOrderTest, ConversionsAreTheirOwnInverse) {
  for (int big = 0; big <= 1; ++big) {
    BigEndian = big;
    for (std::uint32_t v : {0u, 1u, 0x1234u, 0x80000000u, 0xDEADBEEFu}) {
      EXPECT_EQ(CnvL(CnvL(v)), v) << big;
      EXPECT_EQ(CnvW(CnvW(static_cast<int>(v))), static_cast<int>(v & 0xFFFF))
          << big;
    }
  }
}

TEST_F(ByteOrderTest, StoredFieldsAreLittleEndianOnThisHost) {
  TestEndian();
  std::uint8_t b[4] = {};
  StoreW(b, 0xFFFD);
  EXPECT_EQ(b[0], 0xFD);
  EXPECT_EQ(b[1], 0xFF);
  StoreL(b, 158);
  EXPECT_EQ(std::memcmp(b, "\x9e\x00\x00\x00", 4), 0);
  StoreL(b, 0x12345678);
  EXPECT_EQ(std::memcmp(b, "\x78\x56\x34\x12", 4), 0);
  EXPECT_EQ(LoadL(b), 0x12345678u);
  EXPECT_EQ(LoadW(b + 2), 0x1234);
}

TEST_F(ByteOrderTest, TheWrongFlagGivesTheOtherOrder) {
  // With the flag opposite to the host, the swap (or its absence) shows in
  // the stored bytes: this is the path a host of the other order takes.
  TestEndian();
  BigEndian = 1 - BigEndian;
  std::uint8_t b[4] = {};
  StoreW(b, 0x1234);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  StoreL(b, 0x12345678);
  EXPECT_EQ(std::memcmp(b, "\x12\x34\x56\x78", 4), 0);
  EXPECT_EQ(LoadL(b), 0x12345678u);
}

}  // namespace
}  // namespace builder
