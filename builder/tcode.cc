// The single-byte table and the EUC to TRON-code conversion.
#include "builder/tcode.h"

#include <array>

#include "builder/byteorder.h"

namespace builder {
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

constexpr std::array<std::uint16_t, 128> _asctotc = MakeAscToTc();

}  // namespace

int etotc(std::uint16_t* place, const char* text) {
  auto b1 = static_cast<unsigned char>(text[0]);
  if (b1 >= 0x80) {
    auto b2 = static_cast<unsigned char>(text[1]);
    if (b2 < 0x80) return -1;
    // Any two bytes of 0x80 or more make one character: the 7-bit code.
    *place = static_cast<std::uint16_t>(CnvW(((b1 & 0x7F) << 8) | (b2 & 0x7F)));
    return 2;
  }
  if (b1 == 0) return 0;
  *place = static_cast<std::uint16_t>(CnvW(_asctotc[b1]));
  return 1;
}

int etotcs(std::uint16_t* places, const char* text, int count) {
  int filled = 0;
  int r = 0;
  while (filled < count) {
    r = etotc(&places[filled], text);
    if (r <= 0) break;
    text += r;
    ++filled;
  }
  for (int i = filled; i < count; ++i) places[i] = 0;
  return r < 0 ? -1 : 0;
}

}  // namespace builder
