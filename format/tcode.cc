// The single-byte table and the conversions both ways.
#include "format/tcode.h"

#include <array>
#include <cstddef>

namespace format {
namespace {

struct Punct {
  char ch;
  std::uint16_t code;
};

// Punctuation takes the JIS X 0208 code of its full-width look-alike, with
// three exceptions of this system's own: "%" is the ideographic space (so a
// name can hold spaces), "\" the yen sign and "`" the left quotation mark.
constexpr Punct kPunct[] = {
    {'!', 0x212A}, {'"', 0x2149},  {'#', 0x2174}, {'$', 0x2170},  {'%', 0x2121},
    {'&', 0x2175}, {'\'', 0x2147}, {'(', 0x214A}, {')', 0x214B},  {'*', 0x2176},
    {'+', 0x215C}, {',', 0x2124},  {'-', 0x215D}, {'.', 0x2125},  {'/', 0x213F},
    {':', 0x2127}, {';', 0x2128},  {'<', 0x2163}, {'=', 0x2161},  {'>', 0x2164},
    {'?', 0x2129}, {'@', 0x2177},  {'[', 0x214E}, {'\\', 0x216F}, {']', 0x214F},
    {'^', 0x2130}, {'_', 0x2132},  {'`', 0x2146}, {'{', 0x2150},  {'|', 0x2143},
    {'}', 0x2151}, {'~', 0x2141},
};

constexpr std::array<std::uint16_t, 128> MakeAscToTc() {
  std::array<std::uint16_t, 128> t{};
  auto fill = [&t](std::size_t from, std::size_t to, int base) {
    for (std::size_t c = from; c <= to; ++c) {
      t[c] = static_cast<std::uint16_t>(base + static_cast<int>(c));
    }
  };
  // Control characters and DEL keep their own value.
  fill(0x01, 0x1F, 0);
  fill(0x7F, 0x7F, 0);
  t[' '] = 0x2121;
  // Digits and letters sit in row 3 at their ASCII cell.
  fill('0', '9', 0x2300);
  fill('A', 'Z', 0x2300);
  fill('a', 'z', 0x2300);
  for (const Punct& p : kPunct) t[static_cast<unsigned char>(p.ch)] = p.code;
  return t;
}

// Indexed by a 7-bit character; entry 0 is never looked up, since a zero
// byte ends the text.
constexpr std::array<std::uint16_t, 128> _asctotc = MakeAscToTc();

}  // namespace

int EucToTron(const char* text, std::uint16_t* code) {
  const auto b1 = static_cast<unsigned char>(text[0]);
  if (b1 >= 0x80) {
    const auto b2 = static_cast<unsigned char>(text[1]);
    if (b2 < 0x80) return -1;
    // Any two bytes of 0x80 or more make one character: the 7-bit code.
    *code = static_cast<std::uint16_t>(((b1 & 0x7F) << 8) | (b2 & 0x7F));
    return 2;
  }
  if (b1 == 0) return 0;
  *code = _asctotc[b1];
  return 1;
}

int EucToTronName(std::span<std::uint16_t> places, const char* text) {
  std::size_t filled = 0;
  int r = 0;
  while (filled < places.size()) {
    r = EucToTron(text, &places[filled]);
    if (r <= 0) break;
    text += r;
    ++filled;
  }
  for (std::size_t i = filled; i < places.size(); ++i) places[i] = 0;
  return r < 0 ? -1 : 0;
}

char AsciiOfTron(std::uint16_t code) {
  for (std::size_t c = 1; c < _asctotc.size(); ++c) {
    if (_asctotc[c] == code) return static_cast<char>(c);
  }
  return 0;
}

bool EucOfTron(std::uint16_t code, std::uint8_t* first, std::uint8_t* second) {
  const unsigned high = code >> 8;
  const unsigned low = code & 0xFFu;
  if (high >= 0x80 || low >= 0x80) return false;
  *first = static_cast<std::uint8_t>(high | 0x80);
  *second = static_cast<std::uint8_t>(low | 0x80);
  return true;
}

}  // namespace format
