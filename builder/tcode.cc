// etotc and etotcs over the shared conversion: each code leaves through
// CnvW, so the places are in file byte order.
#include "builder/tcode.h"

#include <cstddef>
#include <span>

#include "builder/byteorder.h"
#include "format/tcode.h"

namespace builder {

int etotc(std::uint16_t* place, const char* text) {
  std::uint16_t code = 0;
  const int r = format::EucToTron(text, &code);
  if (r > 0) *place = static_cast<std::uint16_t>(CnvW(code));
  return r;
}

int etotcs(std::uint16_t* places, const char* text, int count) {
  const std::span<std::uint16_t> all(places, static_cast<std::size_t>(count));
  const int r = format::EucToTronName(all, text);
  for (std::uint16_t& p : all) p = static_cast<std::uint16_t>(CnvW(p));
  return r;
}

}  // namespace builder
