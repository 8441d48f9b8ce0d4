// Escaping for display, and TRON code as text of the locale.
#include "dump/text.h"

#include <langinfo.h>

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

const iconv_t kNoConversion =
    reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));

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

void PutEscaped(std::FILE* to, std::string_view bytes, EscapeFor form) {
  const char* escape = form == EscapeFor::kJson ? "\\\\x%02x" : "\\x%02x";
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (Printable(b)) {
      std::fputc(b, to);
    } else {
      std::fprintf(to, escape, static_cast<unsigned>(b));
    }
  }
}

std::vector<std::uint16_t> NameUnits(const std::uint8_t* fname) {
  const std::span<const std::uint8_t> places(
      fname, 2 * static_cast<std::size_t>(format::btf::kNameChars));
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < places.size(); i += 2) {
    const std::uint16_t code = format::LoadLE16(places, i);
    if (code == 0) break;
    units.push_back(code);
  }
  return units;
}

NameText NameText::ForLocale() { return NameText(nl_langinfo(CODESET)); }

NameText::NameText(const char* charset) : cd_(iconv_open(charset, "EUC-JP")) {}

NameText::NameText(NameText&& other) noexcept : cd_(other.cd_) {
  other.cd_ = kNoConversion;
}

NameText::~NameText() {
  if (cd_ != kNoConversion) iconv_close(cd_);
}

bool NameText::Convert(std::uint8_t first, std::uint8_t second,
                       std::string* out) {
  if (cd_ == kNoConversion) return false;
  char in[2] = {static_cast<char>(first), static_cast<char>(second)};
  // One character of any character set fits: UTF-8 takes at most 4 bytes.
  char buf[16];
  char* from = in;
  std::size_t from_left = sizeof in;
  char* to = buf;
  std::size_t to_left = sizeof buf;
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // the initial state
  const std::size_t r = iconv(cd_, &from, &from_left, &to, &to_left);
  // A conversion that is not exact (r > 0) put something else in its place.
  if (r != 0 || from_left != 0) return false;
  if (iconv(cd_, nullptr, nullptr, &to, &to_left) == static_cast<size_t>(-1)) {
    return false;
  }
  const std::string_view got(buf, sizeof buf - to_left);
  for (char ch : got) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F || b == '\\' || b == '"') return false;
  }
  out->append(got);
  return true;
}

std::string NameText::Show(std::span<const std::uint16_t> units) {
  std::string out;
  for (const std::uint16_t code : units) {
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
    // A JIS X 0208 character has both bytes in 0x21..0x7E, its EUC-JP pair
    // both in 0xA1..0xFE; other EUC-JP lead bytes (0x8E, 0x8F) would read
    // as characters of other sets.
    std::uint8_t b1 = 0;
    std::uint8_t b2 = 0;
    if (!format::EucOfTron(code, &b1, &b2) || !IsEucByte(b1) ||
        !IsEucByte(b2) || !Convert(b1, b2, &out)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x{%04x}", static_cast<unsigned>(code));
      out += buf;
    }
  }
  return out;
}

}  // namespace dump
