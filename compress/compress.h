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
  // The window proper: 4094 bytes of history behind rpos and at most 4098
  // bytes of lookahead. A pass that the full window starts encodes down to
  // 259 bytes of lookahead, enough for a 256-byte match and the hash of its
  // last position.
  static constexpr int kLookahead = kWindowSize - kHistory;
  static constexpr int kKeptLookahead = kMaxMatch + 3;
  // wbuf is linear and larger than the window, so that matches and hashes
  // never wrap; it slides back by a multiple of kWindowSize when full.
  static constexpr int kBufferSize = 8 * kWindowSize;
  // Chain links are kept per position modulo kWindowSize: every position
  // that a search can reach lies within 4094 + 259 of the newest one.
  static constexpr int kLinkMask = kWindowSize - 1;
  static constexpr int kNone = -(1 << 30);
  static constexpr int kTripleBits = 15;
  static constexpr int kGroupBits = 12;
  static constexpr int kGroupLevels = 9;

  // Links are 16-bit link slots (position modulo kWindowSize). On the
  // three-byte chains a link always leads to a newer position less than
  // kWindowSize ahead, and a chain's head and tail lie within kWindowSize
  // of the positions linked so far, so the slot gives the position back;
  // the spare last entry of their link array takes the links that lead
  // nowhere. Longer groups link back to older positions, and only to ones
  // less than kWindowSize behind. kNoLink: none.
  static constexpr std::uint16_t kNoLink = 0x8000;

  // Positions (offsets into `data`) of every three-byte group in the
  // history, one chain per hash value, linked oldest to newest. The oldest
  // position leaves the history first, so it is always a chain's head. The
  // count of a chain tells a search which of the groups inside its best
  // match is the rarest. About 210 KB, in the second level of cache: with
  // 32768 chains few unrelated groups share one, which spares more work in
  // the walks and the counts than a smaller table gains in the first level.
  struct TripleChains {
    struct Chain {
      std::uint16_t head;
      std::uint16_t tail;
      std::uint16_t count;
    };
    Chain chain[1 << kTripleBits];
    std::uint16_t next[kWindowSize + 1];
    int filled;   // positions below this are linked
    int dropped;  // positions below this have left
  };

  // Chains over longer groups (nine lengths from 5 to 64 bytes), for
  // content in which every three-byte group is common (few letters, sparse
  // content). A level links every position under the hash of the bytes
  // that begin there, newest to oldest, with no heads: a walk stops at the
  // best candidate so far, so positions never need to leave. A level is
  // linked only while searches use it and starts afresh when it has fallen
  // behind.
  struct GroupChains {
    int tail[1 << kGroupBits];
    std::uint16_t prev[kWindowSize];
    int base;    // positions from here on are linked without a gap
    int filled;  // up to here
    int wanted;  // candidates met instead since this level was last used
  };

  int CompOut(int flag);
  // Both are built into CompOut's loop: on text a search meets about two
  // candidates, and two calls with their saved registers cost as much as a
  // tenth of it.
  [[gnu::always_inline]] inline int FindMatch(int limit, int* distance);
  [[gnu::always_inline]] inline int SearchMatch(int limit, int* match_pos);
  // Inside a long run, a full-length match, or 0 when the run has ended.
  // Kept out of that loop: there each step is short, and built in among
  // the search it came out a fifth slower on all-zero content.
  [[gnu::noinline]] int RunMatch(int limit, int* distance);
  int WalkEdge(std::uint16_t head, int edge, int limit, int* best,
               int* best_pos);
  bool SearchGroups(int limit, int* best, int* best_pos, int* wanting);
  void Credit(int levels, int visits);
  int WalkGroup(int level, int need, int limit, int* best, int* best_pos);
  void LinkTriples(int upto);
  void LinkRun(int upto);
  void DropTriples(int upto);
  void LinkGroups(int level, int from, int upto);
  void ResetChains();
  void SlideWindow();
  int Emit(int count);

  ByteSink WriteBytesFn;
  // The content being encoded: wbuf, or the caller's bytes in CompWriteAll.
  const std::uint8_t* data = nullptr;
  int first = 0;         // position of the stream's first byte
  int rpos = 0;          // next position to encode
  int wpos = 0;          // end of the content taken in so far
  int qpos = 0;          // literals pending in que
  int refused = 0;       // the sink's refusal, once it has refused
  int last_best = 0;     // length of the last search's match
  int run_from = kNone;  // in a long run: the oldest of its positions that
                         // a full-length match may come from
  int crowd = 0;         // mean candidates met on three-byte chains, scaled
  int sample = 0;        // crowded searches turned to the longer groups, modulo
                         // the sampling period
  int walked = 0;        // candidates met on longer groups in this search
  int epoch_start = 0;   // where the current count of crowded searches began
  int epoch_crowded = 0;        // crowded searches since then
  int crowded_rate = 0;         // crowded searches in the epoch before
  bool chains_cleared = false;  // the chains have been cleared once
  // Count byte, up to 32 literals and a token of up to 3 bytes.
  std::uint8_t que[36] = {};
  TripleChains triples;
  GroupChains groups[kGroupLevels];
  std::uint8_t wbuf[kBufferSize];
};

}  // namespace compress

#endif  // COMPRESS_COMPRESS_H_
