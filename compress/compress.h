// The sliding-window compressor shared by vostic and ruvolt (the reader of
// its streams is in decode.h).
//
// Stream format: a sequence of tokens with no header and no end marker.
//   0x00..0x1F  literal run: count byte (n - 1), then n bytes, n = 1..32
//   0x20..0xEF  match: 16-bit word, high byte first; bits 15..12 hold
//               length - 1 (length 3..15), bits 11..0 the distance
//   0xF0..0xFF  extended match: prefix 0xF0 | ((length - 1) >> 4), then the
//               word whose bits 15..12 hold the low four bits of length - 1
//               (length 16..256)
// Distances run from 1 to 4094 and never reach before the stream's first
// byte. A distance of 4095 fits the twelve bits, but no writer makes it and
// no 4094-byte history holds it, so every reader refuses it as malformed.
// For given content exactly one stream is right: at each position the
// longest match within 4094 bytes back (at most min(256, bytes left) long,
// the oldest of equally long ones), no match with fewer than 4 bytes left,
// literals flushed in runs of 32.
#ifndef COMPRESS_COMPRESS_H_
#define COMPRESS_COMPRESS_H_

#include <cstdint>
#include <functional>
#include <memory>

namespace compress {

// Receives the stream one token group at a time: a full literal run, a match
// token with the shorter literal run before it if any, or the last literal
// run; never part of a token, never fewer than 2 bytes when compressing. The
// bytes are valid only during the call. 0 means taken; anything else stops
// the stream and comes back unchanged from CompWrite. The sink must not call
// the engine.
using ByteSink = std::function<int(const std::uint8_t* bytes, int count)>;

namespace internal {
class Engine;
}  // namespace internal

// One stream at a time, in this order: CompWriteInit; any number of
// CompWrite calls with a positive count; one final flush (CompWrite with a
// count of 0). CompWriteAll stands for all the feeding calls and the final
// flush at once. The next stream begins with CompWriteInit again; nothing
// of an earlier stream shows in a later one.
//
// The state (window and chains, a few hundred KB of fixed tables) is
// allocated once by the constructor and reused by every stream: streams
// allocate nothing. A moved-from Compressor may only be assigned to or
// destroyed.
class Compressor {
 public:
  static constexpr int kWindowSize = 8192;
  static constexpr int kHistory = 4094;
  static constexpr int kMaxMatch = 256;
  static constexpr int kMinMatch = 3;

  Compressor();
  ~Compressor();
  Compressor(Compressor&&) noexcept;
  Compressor& operator=(Compressor&&) noexcept;

  // Starts a stream on `sink`, forgetting everything of the previous one.
  void CompWriteInit(ByteSink sink);

  // vostic's form. compac 0 hands the bytes to the sink unchanged (also a
  // count of 0); otherwise as the two-argument form, with a count of 0 or
  // less making the final flush.
  int CompWrite(const std::uint8_t* bytes, int count, int compac);

  // Feeds count bytes; a count of 0 makes the final flush, after which the
  // stream is complete and only CompWriteInit starts another. After a sink
  // refusal the stream is abandoned: every later call returns that refusal
  // without calling the sink.
  int CompWrite(const std::uint8_t* bytes, int count);

  // The whole content of a stream in one call, final flush included: the
  // same sink calls as CompWrite(bytes, count) followed by the final flush,
  // but searched in place, without copying the bytes into the window. On a
  // stream that has already been fed it does exactly that pair of calls.
  int CompWriteAll(const std::uint8_t* bytes, int count);

 private:
  std::unique_ptr<internal::Engine> engine_;
};

}  // namespace compress

#endif  // COMPRESS_COMPRESS_H_
