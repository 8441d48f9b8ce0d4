// The compressed record file that ruvolt writes: a 16-byte header (three
// magic groups and the content size), then the compressed stream of the
// former content up to the end of the file.
#ifndef FORMAT_RECFILE_H_
#define FORMAT_RECFILE_H_

#include <cstdint>
#include <limits>
#include <span>

#include "format/byteorder.h"

namespace format::rec {

inline constexpr int kMagicSize = 12;
inline constexpr int kSizeOff = 12;  // u32: bytes of the former content
inline constexpr int kHeaderSize = 16;

// Each group of four magic characters is stored as a little-endian word
// whose most significant byte is the group's first character: in the file,
// the group's characters in reverse order.
constexpr std::uint32_t MagicGroup(const char (&chars)[5]) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(chars[0]), static_cast<std::uint8_t>(chars[1]),
      static_cast<std::uint8_t>(chars[2]), static_cast<std::uint8_t>(chars[3])};
  return LoadBE32(bytes);
}
inline constexpr std::uint32_t kMagicGroup1 = MagicGroup("RuVo");
inline constexpr std::uint32_t kMagicGroup1SysProc = MagicGroup("ruVo");
inline constexpr std::uint32_t kMagicGroup2 = MagicGroup("ltRe");
inline constexpr std::uint32_t kMagicGroup3 = MagicGroup("cDat");

// The normal form "RuVoltRecDat", and the system-process form
// "ruVoltRecDat" written with -s.
enum class Magic { kNone, kNormal, kSysProc };

// Whether bytes begin with the twelve magic characters, and in which form.
// Fewer than twelve bytes never do; what follows them is not looked at.
Magic MagicOf(std::span<const std::uint8_t> bytes);

// The 16-byte header at the start of `to`.
void PutHeader(std::span<std::uint8_t> to, Magic form,
               std::uint32_t content_size);

constexpr std::uint32_t ContentSize(std::span<const std::uint8_t> header) {
  return LoadLE32(header, kSizeOff);
}

// The content size rounded up to a multiple of 8: the most that header and
// stream together may take.
constexpr std::int64_t RoundedSize(std::int64_t size) {
  return (size + 7) & ~std::int64_t{7};
}

// ruvolt holds content and output in one block of twice the rounded size,
// which must stay a signed 32-bit count: the largest content is 2^30 - 8.
inline constexpr std::uint32_t kMaxContent =
    (std::numeric_limits<std::int32_t>::max() / 2) / 8 * 8;
static_assert(2 * RoundedSize(kMaxContent) <=
                  std::numeric_limits<std::int32_t>::max() &&
              2 * RoundedSize(std::int64_t{kMaxContent} + 1) >
                  std::numeric_limits<std::int32_t>::max());

}  // namespace format::rec

#endif  // FORMAT_RECFILE_H_
