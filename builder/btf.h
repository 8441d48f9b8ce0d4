// Layout of a BTF file: file entries (entry mark, 144-byte file header,
// record stream), then one end mark. All fields little-endian.
#ifndef BUILDER_BTF_H_
#define BUILDER_BTF_H_

#include <cstdint>

#include "builder/byteorder.h"

namespace builder::btf {

// Marks: two words, 0xFFFD then 0xFFFF for an entry, 0x0000 for the end.
inline constexpr int kMarkSize = 4;
inline constexpr int kMarkWord = 0xFFFD;
inline constexpr int kEntryWord = 0xFFFF;
inline constexpr int kEndWord = 0x0000;

// File header. flen counts the bytes after itself: the other 140 bytes of
// the header and the record stream as stored.
inline constexpr int kHeaderSize = 144;
inline constexpr int kHeaderRest = 140;
inline constexpr int kFlenOff = 0;    // u32
inline constexpr int kCompacOff = 4;  // u8: 0x00 plain, 0x80 compacted
inline constexpr int kFmarkOff = 5;   // u8: always 0xFF
inline constexpr int kFnumOff = 6;    // u16
inline constexpr int kFnameOff = 8;   // 20 x u16 TRON code
inline constexpr int kFvalOff = 48;   // u16
inline constexpr int kAtypeOff = 50;  // u16; 92 reserved bytes follow
inline constexpr int kNameChars = 20;
inline constexpr int kFmark = 0xFF;
inline constexpr int kCompacOn = 0x80;

// Record header: rtype (0 link, 1..31 data), stype, rlen body bytes.
inline constexpr int kRecHeaderSize = 8;
inline constexpr int kRtypeOff = 0;  // u16
inline constexpr int kStypeOff = 2;  // u16
inline constexpr int kRlenOff = 4;   // u32
inline constexpr int kMaxRtype = 31;

// Link body: lfnum, then five attributes.
inline constexpr int kLinkBodySize = 12;
inline constexpr int kLfnumOff = 0;
inline constexpr int kAtrOff = 2;
inline constexpr int kAtrCount = 5;

// File numbers are 16-bit and 0 is never handed out.
inline constexpr int kMaxFileNum = 0xFFFF;

// Writes a mark whose second word is `second` into p[0..3].
inline void PutMark(std::uint8_t* p, int second) {
  StoreW(p, kMarkWord);
  StoreW(p + 2, second);
}

}  // namespace builder::btf

#endif  // BUILDER_BTF_H_
