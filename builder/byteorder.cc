// Host to file byte order and back.
#include "builder/byteorder.h"

#include <bit>
#include <cstring>

namespace builder {

// Until TestEndian runs, the flag says little-endian, so on a big-endian host it must run before
// the first load or store here.
int BigEndian = 0;

void TestEndian() {
  BigEndian = std::endian::native == std::endian::big ? 1 : 0;
}

int CnvW(int value) {
  int v = value & 0xFFFF;
  if (BigEndian == 0) return v;
  // With the flag set, 0x1234 becomes 0x3412.
  return ((v & 0xFF) << 8) | (v >> 8);
}

std::uint32_t CnvL(std::uint32_t value) {
  if (BigEndian == 0) return value;
  auto low = static_cast<std::uint32_t>(CnvW(static_cast<int>(value & 0xFFFF)));
  auto high = static_cast<std::uint32_t>(CnvW(static_cast<int>(value >> 16)));
  // The halves trade places after their own swaps: 0x11223344 gives low 0x4433 and high 0x2211,
  // hence 0x44332211.
  return (low << 16) | high;
}

void StoreW(std::uint8_t* p, int value) {
  auto v = static_cast<std::uint16_t>(CnvW(value));
  // memcpy lets p have any alignment.
  std::memcpy(p, &v, sizeof v);
}

void StoreL(std::uint8_t* p, std::uint32_t value) {
  std::uint32_t v = CnvL(value);
  std::memcpy(p, &v, sizeof v);
}

int LoadW(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  // The result is 0 to 65535, never sign-extended.
  return CnvW(v);
}

std::uint32_t LoadL(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return CnvL(v);
}

}  // namespace builder
