// The record file's magic, tested and written in one place.
#include "format/recfile.h"

#include <cassert>

namespace format::rec {

Magic MagicOf(std::span<const std::uint8_t> bytes) {
  // LoadLE32 checks its bounds only by assert, so the length is tested before any load.
  if (bytes.size() < static_cast<std::size_t>(kMagicSize)) return Magic::kNone;
  if (LoadLE32(bytes, 4) != kMagicGroup2 ||
      LoadLE32(bytes, 8) != kMagicGroup3) {
    return Magic::kNone;
  }
  // The first group alone tells the forms apart: "RuVo" is 0x5275566F, in the file "oVuR".
  switch (LoadLE32(bytes, 0)) {
    case kMagicGroup1:
      return Magic::kNormal;
    case kMagicGroup1SysProc:
      return Magic::kSysProc;
    default:
      return Magic::kNone;
  }
}

void PutHeader(std::span<std::uint8_t> to, Magic form,
               std::uint32_t content_size) {
  // The choice below would write kNone as the normal form.
  assert(form != Magic::kNone);
  StoreLE32(to, 0,
            form == Magic::kSysProc ? kMagicGroup1SysProc : kMagicGroup1);
  StoreLE32(to, 4, kMagicGroup2);
  StoreLE32(to, 8, kMagicGroup3);
  // Fills bytes 12 to 15, so `to` needs at least 16.
  StoreLE32(to, kSizeOff, content_size);
}

}  // namespace format::rec
