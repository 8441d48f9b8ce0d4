// EUC text to TRON code: the BTRON file name of an entry header is 20
// TRON-code characters made from the EUC-JP text given on the command line.
#ifndef BUILDER_TCODE_H_
#define BUILDER_TCODE_H_

#include <cstdint>

namespace builder {

// Converts the character at the start of text into *place (already through
// CnvW, so in file byte order). Gives the number of text bytes taken (1 or
// 2), 0 at the end of the text, -1 for a byte of 0x80 or more not followed
// by another one; for 0 and -1 nothing is stored.
int etotc(std::uint16_t* place, const char* text);

// Fills exactly count places from text: converted characters, then zeros
// from where the text ended, stopped at a bad sequence, or count ran out.
// Gives -1 if it stopped at a bad sequence, else 0. count is at least 1.
int etotcs(std::uint16_t* places, const char* text, int count);

}  // namespace builder

#endif  // BUILDER_TCODE_H_
