// The sliding-window compressor shared by vostic and ruvolt, and a decoder
// for the streams it writes.
//
// Stream format: a sequence of tokens with no header and no end marker.
//   0x00..0x1F  literal run: count byte (n - 1), then n bytes, n = 1..32
//   0x20..0xEF  match: 16-bit word, high byte first; bits 15..12 hold
//               length - 1 (length 3..15), bits 11..0 the distance
//   0xF0..0xFF  extended match: prefix 0xF0 | ((length - 1) >> 4), then the
//               word whose bits 15..12 hold the low four bits of length - 1
//               (length 16..256)
// Distances run from 1 to 4094 and never reach before the stream's first
// byte. For given content exactly one stream is right: at each position the
// longest match within 4094 bytes back (at most min(256, bytes left) long,
// the oldest of equally long ones), no match with fewer than 4 bytes left,
// literals flushed in runs of 32.
#ifndef COMPRESS_COMPRESS_H_
#define COMPRESS_COMPRESS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace compress {

// Receives the stream one token group at a time. The bytes are valid only
// during the call. 0 means taken; anything else stops the stream and comes
// back unchanged from CompWrite.
using ByteSink = std::function<int(const std::uint8_t* bytes, int count)>;

// One stream at a time. The object is large (fixed arrays, no allocation);
// keep it static or on the heap rather than on a small stack.
class Compressor {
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

enum class DecodeStatus {
  kOk,
  kZeroDistance,    // a match with distance 0
  kDistanceTooFar,  // a match reaching before the stream's first byte
  kTruncated,       // a token cut short by the end of the stored bytes
};

// Text for a status, for messages ("distance 0", ...).
const char* DecodeStatusText(DecodeStatus status);

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kOk;
  std::size_t offset = 0;  // stream offset of the offending token
};

// Reproduces the content of `stream` into *out (replacing what it held).
// A malformed stream stops at the offending token; *out then holds the
// content decoded before it. Never reads outside `stream`.
DecodeResult DecodeStream(std::span<const std::uint8_t> stream,
                          std::vector<std::uint8_t>* out);

}  // namespace compress

#endif  // COMPRESS_COMPRESS_H_
