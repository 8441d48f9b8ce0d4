// Layout of a BTF file: file entries (entry mark, 144-byte file header,
// record stream), then one end mark; all fields little-endian. Also the
// rules that every reader of one applies, vostic's merge of nested files
// and btfdump alike.
#ifndef FORMAT_BTF_H_
#define FORMAT_BTF_H_

#include <cstdint>
#include <span>

#include "format/byteorder.h"

namespace format::btf {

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

enum class Mark { kEntry, kEnd, kBad };

// What the 4 bytes at the start of `mark` are. Both marks share their first
// word; the second tells them apart.
constexpr Mark MarkOf(std::span<const std::uint8_t> mark) {
  if (LoadLE16(mark, 0) != kMarkWord) return Mark::kBad;
  const int second = LoadLE16(mark, 2);
  if (second == kEntryWord) return Mark::kEntry;
  if (second == kEndWord) return Mark::kEnd;
  return Mark::kBad;
}

// Writes the entry mark or the end mark into to[0..3].
constexpr void PutMark(std::span<std::uint8_t> to, Mark kind) {
  StoreLE16(to, 0, kMarkWord);
  StoreLE16(
      to, 2,
      static_cast<std::uint16_t>(kind == Mark::kEntry ? kEntryWord : kEndWord));
}

// fmark is 0xFF in every header.
constexpr bool FmarkValid(std::span<const std::uint8_t> header) {
  return header[kFmarkOff] == kFmark;
}

enum class Compac { kPlain, kCompacted, kUnknown };

constexpr Compac CompacOf(std::span<const std::uint8_t> header) {
  switch (header[kCompacOff]) {
    case 0x00:
      return Compac::kPlain;
    case kCompacOn:
      return Compac::kCompacted;
    default:
      return Compac::kUnknown;
  }
}

// A record whose body has rlen bytes fits in the `left` bytes that remain
// of its entry's record stream, header included.
constexpr bool RecordFits(std::uint64_t left, std::uint32_t rlen) {
  return left >= kRecHeaderSize && rlen <= left - kRecHeaderSize;
}

constexpr bool IsLink(int rtype) { return rtype == 0; }

// Every link record has a body of exactly 12 bytes.
constexpr bool LinkLengthValid(std::uint32_t rlen) {
  return rlen == kLinkBodySize;
}

}  // namespace format::btf

#endif  // FORMAT_BTF_H_
