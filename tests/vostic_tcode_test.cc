// EUC text to the 20 TRON-code places of a file name.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "builder/byteorder.h"
#include "builder/tcode.h"
#include "gtest/gtest.h"

namespace builder {
namespace {

// The code a place holds as it will be stored: its two bytes read
// little-endian.
int Stored(std::uint16_t place) {
  std::uint8_t b[2];
  std::memcpy(b, &place, 2);
  // The first byte is the low half on any host: bytes 41 23 give 0x2341.
  return b[0] | b[1] << 8;
}

// All 20 places come back, used or not, so a comparison also covers what etotcs leaves after the
// last character.
std::vector<int> Convert(const std::string& text, int* result) {
  std::uint16_t places[20];
  std::memset(places, 0xEE, sizeof places);  // shows places left unwritten
  *result = etotcs(places, text.c_str(), 20);
  std::vector<int> out;
  for (std::uint16_t p : places) out.push_back(Stored(p));
  return out;
}

// The zeros are part of the expectation: a place etotcs skipped would still read 0xEEEE and fail,
// also after a text that ends in an error.
std::vector<int> Padded(std::vector<int> codes) {
  codes.resize(20, 0);
  return codes;
}

// BigEndian is a global that the conversions depend on. TestEndian sets it to match the host
// before each test, and again afterwards because one test here flips it.
class TcodeTest : public ::testing::Test {
 protected:
  void SetUp() override { TestEndian(); }
  void TearDown() override { TestEndian(); }
};

TEST_F(TcodeTest, EtotcsExamples) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<int> codes;  // then zeros up to 20
    int result;
  };
  // A two-byte character gives its bytes with the high bits cleared: A4 A2 becomes 0x2422, 8E B1
  // becomes 0x0E31. Digits and letters are 0x2300 plus the ASCII value, so A (0x41) becomes
  // 0x2341. On a bad sequence the places already converted stay, the rest are zero and the result
  // is -1.
  const Case cases[] = {
      {"btf.tmp",
       "btf.tmp",
       {0x2362, 0x2374, 0x2366, 0x2125, 0x2374, 0x236D, 0x2370},
       0},
      {"percent is a space", "a%b", {0x2361, 0x2121, 0x2362}, 0},
      {"space", "a b", {0x2361, 0x2121, 0x2362}, 0},
      {"EUC pair takes one place", "\xA4\xA2", {0x2422}, 0},
      {"8E B1", "\x8E\xB1", {0x0E31}, 0},
      {"FF FF", "\xFF\xFF", {0x7F7F}, 0},
      {"bad sequence stops the name",
       "A\xB0"
       "B",
       {0x2341},
       -1},
      {"lone high byte at the end", "AB\xC1", {0x2341, 0x2342}, -1},
      {"empty", "", {}, 0},
      {"tab and DEL pass through", "\t\x7F", {0x0009, 0x007F}, 0},
      {"digits and letters",
       "09AZaz",
       {0x2330, 0x2339, 0x2341, 0x235A, 0x2361, 0x237A},
       0},
      {"mixed widths", "x\xB0\xA1y", {0x2378, 0x3021, 0x2379}, 0},
  };
  for (const Case& c : cases) {
    int result = 99;
    // Convert fills in result, so this has to run before result is checked.
    EXPECT_EQ(Convert(c.text, &result), Padded(c.codes)) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
  }
}

TEST_F(TcodeTest, LongTextFillsAllPlacesWithoutTerminator) {
  // 21 characters and then a bad byte that is never reached.
  int result = 99;
  std::vector<int> codes = Convert(std::string(21, 'a') + "\xB0", &result);
  EXPECT_EQ(codes, std::vector<int>(20, 0x2361));
  EXPECT_EQ(result, 0);
  // Two-byte characters count one place each.
  std::string kana;
  for (int i = 0; i < 25; ++i) kana += "\xA4\xA2";
  // 25 characters are 50 bytes, of which the first 40 fill the 20 places. A limit counted in bytes
  // would stop after 10.
  EXPECT_EQ(Convert(kana, &result), std::vector<int>(20, 0x2422));
}

TEST_F(TcodeTest, EveryPunctuationCharacter) {
  struct Case {
    char ch;
    int code;
  };
  const Case cases[] = {
      {'!', 0x212A}, {'"', 0x2149}, {'#', 0x2174},  {'$', 0x2170},
      {'%', 0x2121}, {'&', 0x2175}, {'\'', 0x2147}, {'(', 0x214A},
      {')', 0x214B}, {'*', 0x2176}, {'+', 0x215C},  {',', 0x2124},
      {'-', 0x215D}, {'.', 0x2125}, {'/', 0x213F},  {':', 0x2127},
      {';', 0x2128}, {'<', 0x2163}, {'=', 0x2161},  {'>', 0x2164},
      {'?', 0x2129}, {'@', 0x2177}, {'[', 0x214E},  {'\\', 0x216F},
      {']', 0x214F}, {'^', 0x2130}, {'_', 0x2132},  {'`', 0x2146},
      {'{', 0x2150}, {'|', 0x2143}, {'}', 0x2151},  {'~', 0x2141},
  };
  // ASCII has 94 printable characters besides the space; without 10 digits and 52 letters, 32
  // remain. A dropped row stops the build.
  static_assert(sizeof cases / sizeof cases[0] == 32);
  for (const Case& c : cases) {
    std::uint16_t place = 0;
    const char text[2] = {c.ch, '\0'};
    EXPECT_EQ(etotc(&place, text), 1) << c.ch;
    EXPECT_EQ(Stored(place), c.code) << c.ch;
  }
}

TEST_F(TcodeTest, EveryControlCharacterKeepsItsValue) {
  // Starts at 1 because a zero byte is the end of the text, for which etotc returns 0.
  for (int c = 1; c <= 0x1F; ++c) {
    std::uint16_t place = 0;
    const char text[2] = {static_cast<char>(c), '\0'};
    ASSERT_EQ(etotc(&place, text), 1) << c;
    EXPECT_EQ(Stored(place), c);
  }
}

TEST_F(TcodeTest, EtotcResultsAndNothingStoredOnEndOrError) {
  struct Case {
    const char* text;
    int result;
  };
  // The result is the number of bytes taken, 0 at the end of the text, or -1 for a broken pair.
  // The last literal is split because the hex escape would otherwise take in the A as another
  // digit.
  const Case cases[] = {{"\xA4\xA2", 2},
                        {"A", 1},
                        {"", 0},
                        {"\xA4", -1},
                        {"\xA4"
                         "A",
                         -1}};
  for (const Case& c : cases) {
    std::uint16_t place = 0xBEEF;
    EXPECT_EQ(etotc(&place, c.text), c.result) << c.text;
    if (c.result <= 0) {
      // Compared as a plain value, without Stored, since the place must be exactly as it was set.
      EXPECT_EQ(place, 0xBEEF) << "stored for " << c.text;
    }
  }
}

TEST_F(TcodeTest, CodesAreStoredInFileOrderWhateverTheFlag) {
  // The place holds the code through CnvW: with the flag opposite to the
  // host, its bytes come out the other way round.
  TestEndian();
  // TearDown puts the flag back for the tests that follow.
  BigEndian = 1 - BigEndian;
  int result = 99;
  // A is 0x2341 and reads back as 0x4123; 0x2422 reads back as 0x2224. The zero padding is the
  // same either way round.
  EXPECT_EQ(Convert("A\xA4\xA2", &result), Padded({0x4123, 0x2224}));
}

}  // namespace
}  // namespace builder
