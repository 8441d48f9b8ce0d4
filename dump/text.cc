// Escaping for display and TRON code back to EUC-JP.
#include "dump/text.h"

#include <cstdio>
#include <span>

#include "format/btf.h"
#include "format/byteorder.h"
#include "format/tcode.h"

namespace dump {
namespace {

void AppendHex(std::string* out, unsigned byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", byte & 0xFFu);
  *out += buf;
}

bool IsEucByte(unsigned b) { return b >= 0xA1 && b <= 0xFE; }

bool Printable(unsigned char b) {
  return b >= 0x20 && b <= 0x7E && b != '\\' && b != '"';
}

}  // namespace

std::string Escape(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (Printable(b)) {
      out += ch;
    } else {
      AppendHex(&out, b);
    }
  }
  return out;
}

void PutEscaped(std::FILE* to, std::string_view bytes) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (Printable(b)) {
      std::fputc(b, to);
    } else {
      std::fprintf(to, "\\x%02x", static_cast<unsigned>(b));
    }
  }
}

std::string TronName(const std::uint8_t* fname) {
  const std::span<const std::uint8_t> places(
      fname, 2 * static_cast<std::size_t>(format::btf::kNameChars));
  std::string out;
  for (std::size_t i = 0; i < places.size(); i += 2) {
    const std::uint16_t code = format::LoadLE16(places, i);
    if (code == 0) break;
    // The full-width forms that the builder makes of printable ASCII read
    // back as that ASCII, the ideographic space as a space; the backslash
    // and the double quote stay out, as in escaped paths.
    const auto ch = static_cast<unsigned char>(format::AsciiOfTron(code));
    if (ch != 0 && (ch < 0x20 || ch == 0x7F)) {
      // Control characters keep their single-byte value as their code.
      AppendHex(&out, ch);
      continue;
    }
    if (ch != 0 && Printable(ch)) {
      out += static_cast<char>(ch);
      continue;
    }
    std::uint8_t b1 = 0;
    std::uint8_t b2 = 0;
    if (!format::EucOfTron(code, &b1, &b2)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x{%04x}", static_cast<unsigned>(code));
      out += buf;
      continue;
    }
    // A two-byte character: its EUC pair when both bytes are EUC bytes.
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
