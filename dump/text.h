// Text that is safe to print: paths with their non-printable bytes escaped,
// and entry names turned from TRON code back into EUC-JP text.
#ifndef DUMP_TEXT_H_
#define DUMP_TEXT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace dump {

// Printable ASCII stays; every other byte, and the backslash and double
// quote, becomes \xNN (two lower-case hex digits).
std::string Escape(std::string_view bytes);

// The same text straight onto a stream, with no memory asked for: what is
// printed when memory has run out.
void PutEscaped(std::FILE* to, std::string_view bytes);

// The 20-place fname of a file header (40 bytes, little-endian codes) as
// text, up to the first 0 code. The full-width form of a printable ASCII
// character (what the builder makes of it) comes out as that character, the
// ideographic space as a space; any other JIS X 0208 code as its two
// EUC bytes; a control character (0x01..0x1F, 0x7F) as \xNN; a code whose two
// EUC bytes would not both lie in 0xA1..0xFE as \xNN\xNN of those bytes; a
// code that no EUC text gives (a byte of 0x80 or more) as \x{NNNN}. Only
// printable ASCII and bytes of 0xA1 or more come out raw, so the text cannot
// steer a terminal.
std::string TronName(const std::uint8_t* fname);

}  // namespace dump

#endif  // DUMP_TEXT_H_
