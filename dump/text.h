// Text that is safe to print: paths with their non-printable bytes escaped,
// and entry names turned from TRON code into text of the user's locale.
#ifndef DUMP_TEXT_H_
#define DUMP_TEXT_H_

#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dump {

// Printable ASCII stays; every other byte, and the backslash and double
// quote, becomes \xNN (two lower-case hex digits).
std::string Escape(std::string_view bytes);

enum class EscapeFor { kText, kJson };

// The same text straight onto a stream, with no memory asked for: what is
// printed when memory has run out. For JSON, inside a string: the
// backslashes of the escapes are doubled.
void PutEscaped(std::FILE* to, std::string_view bytes,
                EscapeFor form = EscapeFor::kText);

// The places of a file header's fname (20 little-endian codes, 40 bytes)
// up to the first 0 code.
std::vector<std::uint16_t> NameUnits(const std::uint8_t* fname);

// TRON-code names shown as text of one character set: the full-width form
// of a printable ASCII character (what vostic makes of it) comes out as
// that character, the ideographic space as a space, and any other JIS X
// 0208 character converted from its EUC-JP form to the character set; a
// control character (0x01..0x1F, 0x7F) as \xNN; a code that is no JIS X
// 0208 character, or that the character set has no character for, as
// \x{NNNN}. The backslash and the double quote never come out raw, so the
// text cannot end a quoted name, and no converted character is a control,
// so the text cannot steer a terminal.
class NameText {
 public:
  // The character set of LC_CTYPE, as setlocale(LC_CTYPE, "") made it:
  // UTF-8 under a UTF-8 locale, EUC-JP itself under an EUC-JP one, and
  // escapes for all but ASCII under the C locale.
  static NameText ForLocale();
  // The character set named as iconv names it ("UTF-8", "EUC-JP").
  explicit NameText(const char* charset);
  ~NameText();
  NameText(NameText&& other) noexcept;
  NameText(const NameText&) = delete;
  NameText& operator=(const NameText&) = delete;
  NameText& operator=(NameText&&) = delete;

  std::string Show(std::span<const std::uint16_t> units);
  std::string Show(const std::uint8_t* fname) { return Show(NameUnits(fname)); }

 private:
  // Appends the character of the EUC-JP pair, false when it has none.
  bool Convert(std::uint8_t first, std::uint8_t second, std::string* out);

  iconv_t cd_;  // (iconv_t)-1 when the conversion cannot be had
};

}  // namespace dump

#endif  // DUMP_TEXT_H_
