// Loads and stores of 16- and 32-bit fields over byte spans, in the byte
// order that the name says, whatever the host stores. Every field of BTF
// files and record files is little-endian; big-endian serves for the rare
// field written high byte first.
#ifndef FORMAT_BYTEORDER_H_
#define FORMAT_BYTEORDER_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace format {

// The field at byte offset `at` of `bytes`, which holds it whole.
constexpr std::uint16_t LoadLE16(std::span<const std::uint8_t> bytes,
                                 std::size_t at = 0) {
  assert(at + 2 <= bytes.size());
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

constexpr std::uint32_t LoadLE32(std::span<const std::uint8_t> bytes,
                                 std::size_t at = 0) {
  assert(at + 4 <= bytes.size());
  return static_cast<std::uint32_t>(bytes[at]) |
         static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

constexpr std::uint16_t LoadBE16(std::span<const std::uint8_t> bytes,
                                 std::size_t at = 0) {
  assert(at + 2 <= bytes.size());
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

constexpr std::uint32_t LoadBE32(std::span<const std::uint8_t> bytes,
                                 std::size_t at = 0) {
  assert(at + 4 <= bytes.size());
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 3]);
}

constexpr void StoreLE16(std::span<std::uint8_t> bytes, std::size_t at,
                         std::uint16_t value) {
  assert(at + 2 <= bytes.size());
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void StoreLE32(std::span<std::uint8_t> bytes, std::size_t at,
                         std::uint32_t value) {
  assert(at + 4 <= bytes.size());
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

constexpr void StoreBE16(std::span<std::uint8_t> bytes, std::size_t at,
                         std::uint16_t value) {
  assert(at + 2 <= bytes.size());
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

constexpr void StoreBE32(std::span<std::uint8_t> bytes, std::size_t at,
                         std::uint32_t value) {
  assert(at + 4 <= bytes.size());
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

}  // namespace format

#endif  // FORMAT_BYTEORDER_H_
