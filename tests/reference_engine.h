// The compression engine written plainly: a 10-bit hash over three-byte
// groups, an 8192-byte ring and chains walked oldest first at every step.
// Kept beside the fast engine as the slow, obviously right model it must
// match byte for byte.
#ifndef TESTS_REFERENCE_ENGINE_H_
#define TESTS_REFERENCE_ENGINE_H_

#include <cstdint>

#include "compress/compress.h"

namespace compress {

// One stream at a time. The object is large (fixed arrays, no allocation);
// keep it static or on the heap rather than on a small stack.
class ReferenceCompressor {
 public:
  static constexpr int kWindowSize = 8192;
  static constexpr int kHistory = 4094;
  static constexpr int kMaxMatch = 256;
  static constexpr int kMinMatch = 3;
  static constexpr int kHashSize = 1024;

  // Starts a stream on `sink`, forgetting everything of the previous one.
  void CompWriteInit(ByteSink sink);

  // vostic's form. compac 0 hands the bytes to the sink unchanged (also a
  // count of 0); otherwise as the two-argument form, with a count of 0 or
  // less making the final flush.
  int CompWrite(const std::uint8_t* bytes, int count, int compac);

  // Feeds count bytes; a count of 0 makes the final flush, after which the
  // stream is complete and only CompWriteInit starts another.
  int CompWrite(const std::uint8_t* bytes, int count);

 private:
  static constexpr int kMask = kWindowSize - 1;

  int CompOut(int flag);
  int MkHash(int p) const;
  void Advance();

  ByteSink WriteBytesFn;
  std::uint8_t wbuf[kWindowSize] = {};
  int tpos = 0;  // oldest history position
  int rpos = 0;  // next position to encode
  int wpos = 0;  // next free position
  int qpos = 0;  // literals pending in que
  int Hdmy = 0;  // advances left before positions start leaving the chains
  // Chain links hold position + 1 so that 0 can mean "none".
  std::int16_t Hash_s[kHashSize] = {};
  std::int16_t Hash_e[kHashSize] = {};
  std::int16_t Hnxt[kWindowSize] = {};
  // Count byte, up to 32 literals and a token of up to 3 bytes.
  std::uint8_t que[36] = {};
};

}  // namespace compress

#endif  // TESTS_REFERENCE_ENGINE_H_
