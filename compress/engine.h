// The engine behind Compressor: its window, its chains and the match finder
// that walks them. Internal to compress/: not installed, and the public
// header does not include it.
//
// For given content exactly one stream is right, so all the speed lies in
// finding, at each position, the longest earlier match (the oldest of
// equally long ones) without walking every three-byte repeat. The first
// candidate is the oldest position with the same three bytes. Once the best
// so far is B bytes long, only later positions that share all B + 1 bytes
// with p can beat it, and those lie on the chain of every group inside
// them. So the search walks, oldest first from the best candidate, the
// chain of the rarest three-byte group inside the B bytes; or, when the
// group that ends at byte B is rarer still, its whole chain once, as every
// candidate that can win lies on it. When every three-byte group is common
// (few letters, sparse content), chains of longer groups do the same with
// fewer candidates: a walk over the chain of the group of length G that
// ends at byte N - 1 meets every candidate at least N bytes long, so the
// first walk that finds one settles the search, and a guess from the last
// match's length picks where to begin. Inside a long run of one byte the
// answer is known at once, and nothing is linked until the run ends.
#ifndef COMPRESS_ENGINE_H_
#define COMPRESS_ENGINE_H_

#include <array>
#include <cstdint>

#include "compress/compress.h"

namespace compress::internal {

inline constexpr int kWindowSize = Compressor::kWindowSize;
inline constexpr int kHistory = Compressor::kHistory;
inline constexpr int kMaxMatch = Compressor::kMaxMatch;
inline constexpr int kMinMatch = Compressor::kMinMatch;

// The window proper: 4094 bytes of history behind rpos and at most 4098
// bytes of lookahead. A pass that the full window starts encodes down to
// 259 bytes of lookahead, enough for a 256-byte match and the hash of its
// last position.
inline constexpr int kLookahead = kWindowSize - kHistory;
inline constexpr int kKeptLookahead = kMaxMatch + 3;
// wbuf is linear and larger than the window, so that matches and hashes
// never wrap; it slides back by a multiple of kWindowSize when full.
inline constexpr int kBufferSize = 8 * kWindowSize;
// Chain links are kept per position modulo kWindowSize: every position
// that a search can reach lies within 4094 + 259 of the newest one.
inline constexpr int kLinkMask = kWindowSize - 1;
// A position that no stream reaches: before every stream's first byte.
inline constexpr int kNone = -(1 << 30);

// Links are 16-bit link slots (position modulo kWindowSize). On the
// three-byte chains a link always leads to a newer position less than
// kWindowSize ahead, and a chain's head and tail lie within kWindowSize of
// the positions linked so far, so the slot gives the position back; the
// spare last entry of their link array takes the links that lead nowhere.
// Longer groups link back to older positions, and only to ones less than
// kWindowSize behind. kNoLink: none.
inline constexpr std::uint16_t kNoLink = 0x8000;

inline constexpr int kTripleBits = 15;
inline constexpr int kGroupBits = 12;

// Lengths of the groups chained beyond the three-byte ones, shortest first.
// None is 4 bytes long: on random text over four letters such a group has
// about sixteen positions in the history, while most searches there end at
// 5 bytes, which a 5-byte group finds among about four.
inline constexpr std::array<int, 9> kGroupBytes = {5,  6,  8,  12, 16,
                                                   24, 32, 48, 64};
inline constexpr int kGroupLevels = static_cast<int>(kGroupBytes.size());

// A walk over longer groups that meets more candidates than this gives up:
// the content is more repetitive than the group can tell apart (runs,
// periods).
inline constexpr int kWalkBudget = 128;

// A search may turn to the longer groups when even the rarest three-byte
// group it found inside its first match (at its start or among the last
// kOffsetsTried offsets) has more positions than kCrowded in the history.
// It does while such searches, over the last full epoch of kEpoch bytes or
// so, would meet more than kCrowdedWalk candidates per byte on the
// three-byte chains: linking the longer groups costs a few candidates'
// worth per byte. The candidates per search are a running mean over the
// last kCrowdScale or so (kept in kCrowdScale-ths), and one crowded search
// in kSampleEvery walks the three-byte chains anyway to keep it up to date.
inline constexpr int kCrowded = 24;
inline constexpr int kCrowdedWalk = 2;
inline constexpr int kEpoch = 4096;
inline constexpr int kCrowdScale = 16;
inline constexpr int kSampleEvery = 256;
// A level at most kSmallGap positions behind is linked when a search needs
// it; one further behind only once the candidates met instead since it was
// last used outnumber its missing links kLinkCost to one.
inline constexpr int kSmallGap = 1024;
inline constexpr int kLinkCost = 8;

// New offsets looked at for a rarer three-byte group each time the best
// match grows; any of them gives the same matches, the rarest the fewest
// candidates.
inline constexpr int kOffsetsTried = 16;
// The chain of the group that ends at byte best is walked whole when it is
// this many times rarer than the rarest one inside the best match (which is
// walked only from the best candidate on).
inline constexpr int kEdgeRarer = 4;
// A chain this short is walked as it is.
inline constexpr int kRareEnough = 8;

// Positions (offsets into `data`) of every three-byte group in the history,
// one chain per hash value, linked oldest to newest. The oldest position
// leaves the history first, so it is always a chain's head. The count of a
// chain tells a search which of the groups inside its best match is the
// rarest. About 210 KB, in the second level of cache: with 32768 chains few
// unrelated groups share one, which spares more work in the walks and the
// counts than a smaller table gains in the first level.
struct TripleChains {
  struct Chain {
    std::uint16_t head;
    std::uint16_t tail;
    std::uint16_t count;
  };
  Chain chain[1 << kTripleBits];
  std::uint16_t next[kWindowSize + 1];
  int filled = 0;   // positions below this are linked
  int dropped = 0;  // positions below this have left
};

// Chains over longer groups (nine lengths from 5 to 64 bytes), for content
// in which every three-byte group is common (few letters, sparse content).
// A level links every position under the hash of the bytes that begin
// there, newest to oldest, with no heads: a walk stops at the best
// candidate so far, so positions never need to leave. A level is linked
// only while searches use it and starts afresh when it has fallen behind.
struct GroupChains {
  int tail[1 << kGroupBits];
  std::uint16_t prev[kWindowSize];
  int base = kNone;    // positions from here on are linked without a gap
  int filled = kNone;  // up to here
  int wanted = 0;      // candidates met instead since this level was last used
};

// A match of `length` bytes with the content from `pos` on; length 0 for
// none.
struct Match {
  int length = 0;
  int pos = 0;
};

// The position a search is for, the oldest position its match may begin
// at, and the bytes from p on.
struct Cursor {
  int p;
  int start;
  const std::uint8_t* cur;
};

// The rarest three-byte group found so far inside the best match: the
// chain a search walks.
struct RareGroup {
  int offset = 0;  // from the position searched
  int count = 0;   // its positions in the history
  int tried = 1;   // offsets below this have been looked at
};

// How a search goes on once its first candidate is known.
enum class SearchKind {
  kSettled,      // full length, or no position begins the group after it
  kOpen,         // walk the three-byte chains
  kOpenCrowded,  // even the rarest group is common: the longer groups may do
};

// What a walk over one level of the longer groups found.
enum class GroupWalk {
  kSettled,       // the best match is known
  kNoneThatLong,  // no candidate reaches the length asked for
  kGaveUp,        // more candidates than the budget
};

// The state of one stream, and the steps that encode it. The public calls
// of Compressor come here unchanged.
class Engine {
 public:
  // Written out, so that making one does not zero the tables first (a
  // defaulted constructor would, through make_unique): the first
  // CompWriteInit clears what a stream reads.
  Engine() {}

  void CompWriteInit(ByteSink sink);
  int CompWrite(const std::uint8_t* bytes, int count, int compac);
  int CompWrite(const std::uint8_t* bytes, int count);
  int CompWriteAll(const std::uint8_t* bytes, int count);

  // For the parallel parse of content held in memory (parallel.cc).
  //
  // One decision of the parse: a match of `length` bytes `distance` back,
  // or a literal (length 1, distance 0).
  struct Decision {
    int length;
    int distance;
  };
  // Starts a parse of the count bytes of content at position p, its chains
  // as the one-thread parse finds them there: every position of the 4094
  // before p, linked when the first search asks for them. Forgets what was
  // linked over the same content before.
  void StartAt(const std::uint8_t* content, int count, int p);
  // The decision at the next position, as CompOut makes it; moves past it.
  Decision Decide();
  // Decides up to position end; writes each decision packed (length above
  // kDecisionShift, distance below) and gives how many.
  static constexpr int kDecisionShift = 12;
  int DecideUntil(int end, std::uint32_t* out);
  int Position() const { return rpos; }
  // Hands count bytes of que-like tokens to the sink, keeping its refusal.
  // Here, to be built into the parallel parse's writing of every token.
  int Send(const std::uint8_t* bytes, int count) {
    const int r = WriteBytesFn(bytes, count);
    if (r != 0) refused = r;
    return r;
  }
  // Forgets the content after StartAt (while it is still there) and ends the
  // stream, as CompWriteAll does.
  void EndContent();

 private:
  // Encodes from rpos: flag 0 keeps kKeptLookahead bytes of lookahead,
  // flag 1 is the final flush.
  int CompOut(int flag);
  int Emit(int count);

  // The match at rpos, within limit bytes. Built into CompOut's loop, with
  // every step of the search: on text a search meets about two candidates,
  // and calls with their saved registers would cost a good part of that.
  [[gnu::always_inline]] inline Match FindMatch(int limit);
  [[gnu::always_inline]] inline Match SearchMatch(int limit);
  // The oldest position in the history that begins the three bytes at p,
  // and how far it matches; none when there is no such position. Its chain
  // is the rarest group so far.
  [[gnu::always_inline]] inline Match FirstCandidate(Cursor at, int limit,
                                                     RareGroup& rare);
  // Looks for a rarer group among the offsets inside a best match of `best`
  // bytes that have not been looked at yet.
  [[gnu::always_inline]] inline void FindRarest(Cursor at, int best,
                                                RareGroup& rare);
  // What the first candidate leaves to do: the edge test, then how common
  // the rarest group inside it is.
  [[gnu::always_inline]] inline SearchKind Classify(Cursor at, int limit,
                                                    int best, RareGroup& rare);
  // Counts crowded searches by epochs of kEpoch bytes.
  [[gnu::always_inline]] inline void CountCrowded(int p, bool crowded);
  // Whether the longer groups are worth trying for a crowded search, and
  // settle it.
  [[gnu::always_inline]] inline bool GroupsSettle(int limit, Match& best,
                                                  int& wanting);
  // Walks the three-byte chains until no longer candidate is left; gives
  // the candidates met.
  [[gnu::always_inline]] inline int WalkRarest(Cursor at, int limit,
                                               Match& best, RareGroup& rare);
  // From best.pos on along the chain of the group at `offset`, the first
  // candidate longer than best; false when there is none.
  [[gnu::always_inline]] inline bool FindLonger(Cursor at, int limit,
                                                int offset, Match& best,
                                                int& visits);
  // The running mean of candidates met by crowded searches.
  [[gnu::always_inline]] inline void UpdateCrowd(int visits);
  // Inside a long run, a full-length match, or none when the run has
  // ended. A call of its own, out of CompOut's loop, so that its loop over
  // the run's bytes keeps the place that its alignment gives it.
  [[gnu::noinline]] Match RunMatch(int limit);
  int WalkEdge(std::uint16_t head, int edge, int limit, Match& best);
  bool SearchGroups(int limit, Match& best, int& wanting);
  GroupWalk WalkGroup(int level, int need, int limit, Match& best);
  void Credit(int levels, int visits);

  void LinkTriples(int upto);
  void LinkRun(int upto);
  void DropTriples(int upto);
  void LinkGroups(int level, int from, int upto);
  void ResetChains();
  void SlideWindow();

  ByteSink WriteBytesFn;
  // The content being encoded: wbuf, or the caller's bytes in CompWriteAll.
  const std::uint8_t* data = nullptr;
  int first = 0;          // position of the stream's first byte
  int rpos = 0;           // next position to encode
  int wpos = 0;           // end of the content taken in so far
  int qpos = 0;           // literals pending in que
  int refused = 0;        // the sink's refusal, once it has refused
  int last_best = 0;      // length of the last search's match
  int run_from = kNone;   // in a long run: the oldest of its positions that
                          // a full-length match may come from
  int crowd = 0;          // mean candidates met on three-byte chains, scaled
  int sample = 0;         // crowded searches turned to the longer groups,
                          // modulo the sampling period
  int walked = 0;         // candidates met on longer groups in this search
  int epoch_start = 0;    // where the current count of crowded searches began
  int epoch_crowded = 0;  // crowded searches since then
  int crowded_rate = 0;   // crowded searches in the epoch before
  bool chains_cleared = false;  // the chains have been cleared once
  // Count byte, up to 32 literals and a token of up to 3 bytes.
  std::uint8_t que[36] = {};
  TripleChains triples;
  GroupChains groups[kGroupLevels];
  std::uint8_t wbuf[kBufferSize];
};

}  // namespace compress::internal

#endif  // COMPRESS_ENGINE_H_
