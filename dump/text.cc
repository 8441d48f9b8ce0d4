// Escaping for display and TRON code back to EUC-JP.
#include "dump/text.h"

#include <array>
#include <cstdio>

#include "builder/btf.h"
#include "builder/byteorder.h"
#include "builder/tcode.h"

namespace dump {
namespace {

void AppendHex(std::string* out, unsigned byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", byte & 0xFFu);
  *out += buf;
}

bool IsEucByte(unsigned b) { return b >= 0xA1 && b <= 0xFE; }

// The printable ASCII character whose conversion gives code, or 0. Made
// from the builder's own conversion, so the two cannot drift apart. The
// ideographic space reads back as a space (the percent sign gives it too);
// the backslash and the double quote stay out, as in escaped paths.
char AsciiOf(unsigned code) {
  static const auto table = [] {
    std::array<std::pair<unsigned, char>, 0x7F - 0x20> t{};
    for (int ch = 0x20; ch < 0x7F; ++ch) {
      std::uint16_t place = 0;
      const char text[2] = {static_cast<char>(ch), 0};
      builder::etotc(&place, text);
      const bool kept = ch != '%' && ch != '\\' && ch != '"';
      t[static_cast<std::size_t>(ch - 0x20)] = {
          kept ? static_cast<unsigned>(builder::CnvW(place)) : 0u,
          static_cast<char>(ch)};
    }
    return t;
  }();
  for (const auto& [tron, ch] : table) {
    if (tron == code) return ch;
  }
  return 0;
}

}  // namespace

std::string Escape(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b <= 0x7E && b != '\\' && b != '"') {
      out += ch;
    } else {
      AppendHex(&out, b);
    }
  }
  return out;
}

std::string TronName(const std::uint8_t* fname) {
  std::string out;
  for (int i = 0; i < builder::btf::kNameChars; ++i) {
    const auto code = static_cast<unsigned>(builder::LoadW(fname + 2 * i));
    if (code == 0) break;
    if (code < 0x20 || code == 0x7F) {
      // Control characters keep their single-byte value as their code.
      AppendHex(&out, code);
      continue;
    }
    if (const char ch = AsciiOf(code); ch != 0) {
      out += ch;
      continue;
    }
    const unsigned hi = code >> 8;
    const unsigned lo = code & 0xFF;
    if (hi >= 0x80 || lo >= 0x80) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x{%04x}", code);
      out += buf;
      continue;
    }
    // A two-byte character: its 7-bit code with the top bit of each byte set.
    const unsigned b1 = hi | 0x80;
    const unsigned b2 = lo | 0x80;
    if (IsEucByte(b1) && IsEucByte(b2)) {
      out += static_cast<char>(b1);
      out += static_cast<char>(b2);
    } else {
      AppendHex(&out, b1);
      AppendHex(&out, b2);
    }
  }
  return out;
}

}  // namespace dump
