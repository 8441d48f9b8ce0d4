// Byte order of BTF fields: every 16- and 32-bit field is little-endian on
// disk, whatever the host stores, and passes through CnvW or CnvL.
#ifndef BUILDER_BYTEORDER_H_
#define BUILDER_BYTEORDER_H_

#include <cstdint>

namespace builder {

// Non-zero when the host stores integers most significant byte first, so
// that CnvW and CnvL exchange bytes. Set by TestEndian; tests set it by hand
// to run the swap path on any host.
extern int BigEndian;

// Sets BigEndian from the byte order the program was built for.
void TestEndian();

// The low 16 bits of value, bytes exchanged when BigEndian is set. Its own
// inverse: it turns a host value into the stored one and back.
int CnvW(int value);

// The value, all four bytes reversed when BigEndian is set. Its own inverse.
std::uint32_t CnvL(std::uint32_t value);

// Field access over bytes: the value goes through CnvW or CnvL and is then
// copied as a host integer, so the bytes come out little-endian.
void StoreW(std::uint8_t* p, int value);
void StoreL(std::uint8_t* p, std::uint32_t value);
int LoadW(const std::uint8_t* p);
std::uint32_t LoadL(const std::uint8_t* p);

}  // namespace builder

#endif  // BUILDER_BYTEORDER_H_
