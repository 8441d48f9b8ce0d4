// TRON code and EUC-JP text: a BTF file's name is 20 TRON-code characters
// made from EUC-JP text (ASCII bytes and two-byte JIS X 0208 characters),
// and read back as text for display. Codes here are host values; storing
// them little-endian is the caller's part.
#ifndef FORMAT_TCODE_H_
#define FORMAT_TCODE_H_

#include <cstdint>
#include <span>

namespace format {

// The code of the character at the start of text. Gives the number of text
// bytes that it took (1 or 2), 0 at the end of the text, -1 for a byte of
// 0x80 or more not followed by another one; *code is set for 1 and 2 only.
int EucToTron(const char* text, std::uint16_t* code);

// Fills every place from text: codes, then zeros from where the text ended,
// stopped at a bad sequence, or the places ran out. Gives -1 if it stopped
// at a bad sequence, else 0. places is not empty.
int EucToTronName(std::span<std::uint16_t> places, const char* text);

// The single-byte character (0x01 to 0x7F) whose code is `code`, or 0 when
// none has it. Where two share a code, the first: the ideographic space is
// the space, not the percent sign.
char AsciiOfTron(std::uint16_t code);

// The EUC bytes of the two-byte character with this code: its 7-bit bytes
// with the top bit set. False for a code with a byte of 0x80 or more, which
// no text gives.
bool EucOfTron(std::uint16_t code, std::uint8_t* first, std::uint8_t* second);

}  // namespace format

#endif  // FORMAT_TCODE_H_
