// The compressor. For given content exactly one stream is right, so all the
// speed lies in finding, at each position, the longest earlier match (the
// oldest of equally long ones) without walking every three-byte repeat.
// The first candidate is the oldest position with the same three bytes.
// Once the best so far is B bytes long, only later positions that share all
// B + 1 bytes with p can beat it, and those lie on the chain of every group
// inside them. So the search walks, oldest first from the best candidate,
// the chain of the rarest three-byte group inside the B bytes; or, when the
// group that ends at byte B is rarer still, its whole chain once, as every
// candidate that can win lies on it. When every three-byte group is common
// (few letters, sparse content), chains of longer groups do the same with
// fewer candidates: a walk over the chain of the group of length G that
// ends at byte N - 1 meets every candidate at least N bytes long, so the
// first walk that finds one settles the search, and a guess from the last
// match's length picks where to begin. Inside a long run of one byte the
// answer is known at once, and nothing is linked until the run ends.
#include "compress/compress.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

namespace compress {
namespace {

// Lengths of the groups chained beyond the three-byte ones, shortest first.
// None is 4 bytes long: on random text over four letters such a group has
// about sixteen positions in the history, while most searches there end at
// 5 bytes, which a 5-byte group finds among about four.
constexpr std::array<int, 9> kGroupBytes = {5, 6, 8, 12, 16, 24, 32, 48, 64};

// kLevelFor[n]: the level of the longest group no longer than n bytes, or
// -1 for none.
constexpr std::array<int, 257> kLevelFor = [] {
  std::array<int, 257> levels{};
  for (std::size_t n = 0; n <= 256; ++n) {
    levels[n] = -1;
    for (std::size_t g = 0; g < kGroupBytes.size(); ++g) {
      if (kGroupBytes[g] <= static_cast<int>(n)) {
        levels[n] = static_cast<int>(g);
      }
    }
  }
  return levels;
}();

// A walk over longer groups that meets more candidates than this gives up:
// the content is more repetitive than the group can tell apart (runs,
// periods).
constexpr int kWalkBudget = 128;

// A search may turn to the longer groups when even the rarest three-byte
// group it found inside its first match (at its start or among the last
// kOffsetsTried offsets) has more positions than kCrowded in the history.
// It does while such searches, over the last full epoch of kEpoch bytes or
// so, would meet more than kCrowdedWalk candidates per byte on the
// three-byte chains: linking the longer groups costs a few candidates'
// worth per byte. The candidates per search are a running mean over the
// last kCrowdScale or so (kept in kCrowdScale-ths), and one crowded search
// in kSampleEvery walks the three-byte chains anyway to keep it up to date.
constexpr int kCrowded = 24;
constexpr int kCrowdedWalk = 2;
constexpr int kEpoch = 4096;
constexpr int kCrowdScale = 16;
constexpr int kSampleEvery = 256;
// A level at most kSmallGap positions behind is linked when a search needs
// it; one further behind only once the candidates met instead since it was
// last used outnumber its missing links kLinkCost to one.
constexpr int kSmallGap = 1024;
constexpr int kLinkCost = 8;

// New offsets looked at for a rarer three-byte group each time the best
// match grows; any of them gives the same matches, the rarest the fewest
// candidates.
constexpr int kOffsetsTried = 16;
// The chain of the group that ends at byte best is walked whole when it is
// this many times rarer than the rarest one inside the best match (which is
// walked only from the best candidate on).
constexpr int kEdgeRarer = 4;

// A chain this short is walked as it is.
constexpr int kRareEnough = 8;

// N bytes at p in the machine's order. Odd sizes are put together from
// whole loads: a copy into part of a wider variable would wait for the
// store to reach memory.
template <int N>
std::uint64_t Load(const std::uint8_t* p) {
  if constexpr (N == 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  } else if constexpr (N == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else if constexpr (N == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else if constexpr (N == 1) {
    return *p;
  } else {
    constexpr int kLow = N > 4 ? 4 : 2;
    const std::uint64_t low = Load<kLow>(p);
    const std::uint64_t high = Load<N - kLow>(p + kLow);
    return std::endian::native == std::endian::little
               ? low | high << (8 * kLow)
               : low << (8 * (N - kLow)) | high;
  }
}

// The three bytes at p as one value, for comparing and hashing only. Reads
// one byte more: every group read this way has content behind it (a search
// needs four bytes left, and the groups it looks at lie inside a best match
// that is shorter than the bytes left).
std::uint32_t Triple(const std::uint8_t* p) {
  const auto word = static_cast<std::uint32_t>(Load<4>(p));
  if constexpr (std::endian::native == std::endian::little) {
    return word & 0x00FFFFFFu;
  } else {
    return word >> 8;
  }
}

// The same value, reading only the three bytes: for a group that may end
// the content.
std::uint32_t ExactTriple(const std::uint8_t* p) {
  const std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2];
  if constexpr (std::endian::native == std::endian::little) {
    return b0 | b1 << 8 | b2 << 16;
  } else {
    return b0 << 16 | b1 << 8 | b2;
  }
}

// Number of equal bytes at a and b, at most limit; a may run on into b.
int CommonLength(const std::uint8_t* a, const std::uint8_t* b, int limit) {
  int i = 0;
  while (i + 8 <= limit) {
    std::uint64_t diff = Load<8>(a + i) ^ Load<8>(b + i);
    if (diff != 0) {
      int bits = std::endian::native == std::endian::little
                     ? std::countr_zero(diff)
                     : std::countl_zero(diff);
      return i + bits / 8;
    }
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// Whether the count bytes at p are all `byte`.
bool RunGoesOn(const std::uint8_t* p, std::uint8_t byte,
               int count = Compressor::kMaxMatch) {
  const std::uint64_t word = 0x0101010101010101ull * byte;
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    if (Load<8>(p + i) != word) return false;
  }
  for (; i < count; ++i) {
    if (p[i] != byte) return false;
  }
  return true;
}

// Multiplicative hashes: any function of the group's bytes finds the same
// matches, and a well-mixed one keeps unrelated groups out of each chain.
int TripleHash(std::uint32_t triple, int bits) {
  return static_cast<int>((triple * 0x9E3779B1u) >> (32 - bits));
}

// Longer groups: the words are folded into one, each turned by its own
// amount so that equal words in different places do not cancel, and one
// multiplication mixes them. Sparse content links four levels of 16 to 48
// bytes at every position; a multiplication per word cost a tenth of it.
template <int N>
int GroupHash(const std::uint8_t* p, int bits) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t acc = 0;
  int turn = 0;
  for (int i = 0; i + 8 <= N; i += 8, turn += 23) {
    acc ^= std::rotl(Load<8>(p + i), turn);
  }
  if constexpr (N % 8 != 0) {
    acc ^= std::rotl(Load<N % 8>(p + N / 8 * 8), turn);
  }
  return static_cast<int>((acc * kMul) >> (64 - bits));
}

// Links positions [from, upto) of one group level; K is its group length.
template <int K>
void LinkRange(const std::uint8_t* data, int* tail, std::uint16_t* prev,
               int base, int from, int upto, int bits, int link_mask,
               int ring) {
  for (int x = from; x < upto; ++x) {
    int h = GroupHash<K>(data + x, bits);
    // A tail from before the last restart, or whose link slot a newer
    // position may take before this one leaves, ends the chain.
    int last = tail[h];
    bool live = last >= base && last > x - ring;
    prev[x & link_mask] =
        live ? static_cast<std::uint16_t>(last & link_mask) : 0x8000;
    tail[h] = x;
  }
}

// Calls fn.template operator()<K>() for the group length of level g.
template <std::size_t I = 0, typename Fn>
auto AtLevel(std::size_t g, Fn&& fn) {
  if constexpr (I + 1 == kGroupBytes.size()) {
    return fn.template operator()<kGroupBytes[I]>();
  } else {
    if (g == I) return fn.template operator()<kGroupBytes[I]>();
    return AtLevel<I + 1>(g, std::forward<Fn>(fn));
  }
}

}  // namespace

void Compressor::CompWriteInit(ByteSink sink) {
  WriteBytesFn = std::move(sink);
  data = wbuf;
  first = rpos = wpos = 0;
  qpos = 0;
  refused = 0;
  last_best = 0;
  crowd = 0;
  sample = 0;
  epoch_start = 0;
  epoch_crowded = 0;
  crowded_rate = 0;
  ResetChains();
}

void Compressor::ResetChains() {
  // After the first time, only what the last stream linked is undone: a
  // chain with no positions is empty whatever else it holds, and a level
  // never linked still holds no tails. Many small streams then cost no
  // more than one large one.
  if (chains_cleared) {
    DropTriples(triples.filled);
  } else {
    for (auto& chain : triples.chain) chain = {kNoLink, kNoLink, 0};
  }
  triples.filled = triples.dropped = first;
  run_from = kNone;
  for (GroupChains& level : groups) {
    if (!chains_cleared || level.filled != kNone) {
      std::fill(std::begin(level.tail), std::end(level.tail), kNone);
    }
    level.base = level.filled = kNone;
    level.wanted = 0;
  }
  chains_cleared = true;
}

int Compressor::CompWrite(const std::uint8_t* bytes, int count, int compac) {
  if (compac == 0) return WriteBytesFn(bytes, count);
  return CompWrite(bytes, count);
}

int Compressor::CompWrite(const std::uint8_t* bytes, int count) {
  if (refused != 0) return refused;
  if (count <= 0) return CompOut(1);
  while (count > 0) {
    // Encoding runs only when the window is full and more bytes wait, as
    // in the ring of the plain engine, so each call makes the same sink
    // calls whatever the buffer's size.
    if (wpos - rpos == kLookahead) {
      if (int r = CompOut(0); r != 0) return r;
      continue;
    }
    if (wpos == kBufferSize) SlideWindow();
    int k = std::min({count, kLookahead - (wpos - rpos), kBufferSize - wpos});
    std::memcpy(wbuf + wpos, bytes, static_cast<std::size_t>(k));
    bytes += k;
    count -= k;
    wpos += k;
  }
  return 0;
}

int Compressor::CompWriteAll(const std::uint8_t* bytes, int count) {
  if (refused != 0) return refused;
  if (wpos != first || qpos != 0 || count <= 0) {
    if (count > 0) {
      if (int r = CompWrite(bytes, count); r != 0) return r;
    }
    return CompWrite(bytes, 0);
  }
  data = bytes;
  first = rpos = 0;
  wpos = count;
  ResetChains();
  int r = CompOut(1);
  // The chains name positions in the caller's bytes: forget them, while
  // those bytes are still there to say where each one is linked, so that
  // nothing of them is read after the call.
  ResetChains();
  data = wbuf;
  first = rpos = wpos = 0;
  return r;
}

void Compressor::SlideWindow() {
  // Keep the history, the lookahead and the positions still to leave the
  // three-byte chains (their hash is read again when they leave); a shift
  // by a multiple of the link ring's size keeps every position on its own
  // link slot.
  int keep = std::min(std::max(first, rpos - kHistory), triples.dropped);
  int shift = keep / kWindowSize * kWindowSize;
  std::memmove(wbuf, wbuf + shift, static_cast<std::size_t>(wpos - shift));
  // Positions far behind the history can never be reached again.
  auto move = [shift](int& v) {
    v = v < shift - 2 * kWindowSize ? kNone : v - shift;
  };
  move(first);
  rpos -= shift;
  wpos -= shift;
  epoch_start -= shift;
  move(run_from);
  triples.filled -= shift;
  triples.dropped -= shift;
  for (GroupChains& level : groups) {
    // A level that is not linked holds no tails: nothing to move (most
    // content never uses the longer groups).
    if (level.filled == kNone) continue;
    move(level.base);
    move(level.filled);
    for (int& v : level.tail) move(v);
  }
}

void Compressor::LinkTriples(int upto) {
  for (int x = triples.filled; x < upto; ++x) {
    const int h = TripleHash(Triple(data + x), kTripleBits);
    TripleChains::Chain& chain = triples.chain[h];
    const auto slot = static_cast<std::uint16_t>(x & kLinkMask);
    const bool empty = chain.count == 0;
    triples.next[slot] = kNoLink;
    triples.next[empty ? kWindowSize : chain.tail] = slot;
    chain.head = empty ? slot : chain.head;
    chain.tail = slot;
    ++chain.count;
  }
  triples.filled = std::max(triples.filled, upto);
}

// Links positions up to upto that all begin the same three bytes, as those
// of a run do: onto one chain, each after the one before, unhashed.
void Compressor::LinkRun(int upto) {
  const int from = triples.filled;
  if (from >= upto) return;
  TripleChains::Chain& chain =
      triples.chain[TripleHash(Triple(data + from), kTripleBits)];
  const auto first_slot = static_cast<std::uint16_t>(from & kLinkMask);
  triples.next[chain.count == 0 ? kWindowSize : chain.tail] = first_slot;
  if (chain.count == 0) chain.head = first_slot;
  for (int x = from; x + 1 < upto; ++x) {
    assert(Triple(data + x + 1) == Triple(data + from));
    triples.next[x & kLinkMask] =
        static_cast<std::uint16_t>((x + 1) & kLinkMask);
  }
  const auto last_slot = static_cast<std::uint16_t>((upto - 1) & kLinkMask);
  triples.next[last_slot] = kNoLink;
  chain.tail = last_slot;
  chain.count = static_cast<std::uint16_t>(chain.count + (upto - from));
  triples.filled = upto;
}

void Compressor::DropTriples(int upto) {
  const int end = std::min(upto, triples.filled);
  for (int x = triples.dropped; x < end; ++x) {
    TripleChains::Chain& chain =
        triples.chain[TripleHash(Triple(data + x), kTripleBits)];
    assert(chain.head == (x & kLinkMask));
    chain.head = triples.next[x & kLinkMask];
    --chain.count;
  }
  triples.dropped = std::max(triples.dropped, end);
}

int Compressor::RunMatch(int limit, int* distance) {
  const int p = rpos;
  const int start = std::max(first, p - kHistory);
  if (limit == kMaxMatch && RunGoesOn(data + p, data[p - 1])) {
    // Inside a long run nothing needs linking: the answer is known, and
    // the history is linked afresh once the run ends.
    DropTriples(start);
    if (triples.dropped == triples.filled && triples.filled < start) {
      triples.dropped = triples.filled = start;
    }
    run_from = std::max(run_from, start);
    *distance = p - run_from;
    return kMaxMatch;
  }
  // The run has ended: its positions, which all begin the same three
  // bytes, are linked in one go.
  LinkRun(p - 2);
  run_from = kNone;
  return 0;
}

inline int Compressor::FindMatch(int limit, int* distance) {
  const int p = rpos;
  if (run_from != kNone) {
    if (int n = RunMatch(limit, distance); n != 0) return n;
  }
  int best_pos = 0;
  const int best = SearchMatch(limit, &best_pos);
  if (best == kMaxMatch && RunGoesOn(data + p, data[p - 1]) &&
      RunGoesOn(data + best_pos, data[p - 1], p - best_pos)) {
    // The oldest candidate of a full-length match lies in a run that goes
    // on through p. While the run goes on, every later position of it
    // matches in full. No older one can: each later p is followed by the
    // same 256 bytes as this one, so an older position that matched in
    // full then would have matched in full here. So the oldest is the
    // later of this one and the start of the history.
    run_from = best_pos;
  }
  *distance = p - best_pos;
  return best;
}

inline int Compressor::SearchMatch(int limit, int* match_pos) {
  const int p = rpos;
  const int start = std::max(first, p - kHistory);
  const std::uint8_t* cur = data + p;
  // The oldest position whose three bytes are those at p. Its chain is
  // asked for before the linking and dropping, which then hide the wait
  // for it from the second level of cache.
  const std::uint32_t key = Triple(cur);
  const int h = TripleHash(key, kTripleBits);
  const TripleChains::Chain& chain = triples.chain[h];
  __builtin_prefetch(&chain);
  LinkTriples(p);
  DropTriples(start);

  if (chain.count == 0) return 0;
  int q = start + ((chain.head - start) & kLinkMask);
  for (;;) {
    if (q >= p) return 0;
    if (Triple(data + q) == key) break;
    std::uint16_t link = triples.next[q & kLinkMask];
    if (link == kNoLink) return 0;
    q += (link - q) & kLinkMask;
  }

  int best = CommonLength(data + q, cur, limit);
  int best_pos = q;
  // Candidates after best_pos that beat best share bytes 0 to best with p,
  // so they share every group inside those bytes: walk the chain of the
  // rarest one, entered where best_pos lies on it.
  int rare_offset = 0;
  int rare_count = chain.count;
  int tried = 1;  // offsets below this have been looked at
  auto find_rarest = [&] {
    const int last = best - 3;
    if (rare_count <= kRareEnough) return;
    for (int k = std::max(tried, last - kOffsetsTried + 1); k <= last; ++k) {
      int c = triples.chain[TripleHash(Triple(cur + k), kTripleBits)].count;
      if (c <= rare_count) {
        rare_count = c;
        rare_offset = k;
      }
    }
    tried = std::max(tried, last + 1);
  };
  // The rarest group is looked for before the search starts: when even it
  // is common, the longer groups settle the search. That is worth it while
  // walks on the three-byte chains would meet many candidates per byte;
  // even then one such search in kSampleEvery walks them, to tell when that
  // ends.
  bool crowded_search = false;
  bool edge_absent = false;
  if (best < limit) {
    // No candidate is longer when no position at all begins the group that
    // ends at byte best: the usual end on text, found before any count
    // inside the match is looked at; its chain is asked for before the
    // positions up to there are linked.
    const TripleChains::Chain& edge_chain =
        triples.chain[TripleHash(ExactTriple(cur + best - 2), kTripleBits)];
    __builtin_prefetch(&edge_chain);
    LinkTriples(p + best - 2);
    edge_absent = edge_chain.count == 0;
    if (!edge_absent) {
      find_rarest();
      crowded_search = rare_count > kCrowded;
    }
  }
  if (p - epoch_start >= kEpoch) {
    epoch_start = p;
    crowded_rate = epoch_crowded;
    epoch_crowded = 0;
  }
  epoch_crowded += crowded_search ? 1 : 0;
  if (edge_absent) {
    last_best = best;
    *match_pos = best_pos;
    return best;
  }
  int wanting = 0;  // levels that would have been walked, had they been linked
  walked = 0;
  if (crowded_search &&
      crowd / kCrowdScale * crowded_rate > kCrowdedWalk * kEpoch &&
      (sample = (sample + 1) % kSampleEvery) != 0 &&
      SearchGroups(limit, &best, &best_pos, &wanting)) {
    Credit(wanting, walked);
    last_best = best;
    *match_pos = best_pos;
    return best;
  }

  int visits = 0;
  while (best < limit) {
    LinkTriples(p + best - 2);
    find_rarest();
    // The group that ends at byte best is one that the best so far and
    // every candidate as long lack: when it is the rarest, one walk over
    // its whole chain settles the search.
    const int edge = best - 2;
    const TripleChains::Chain& edge_chain =
        triples.chain[TripleHash(ExactTriple(cur + edge), kTripleBits)];
    if (edge_chain.count * kEdgeRarer < rare_count) {
      if (edge_chain.count != 0) {
        visits += WalkEdge(edge_chain.head, edge, limit, &best, &best_pos);
      }
      break;
    }
    const int k = rare_offset;
    bool longer = false;
    for (int x = best_pos + k;;) {
      std::uint16_t link = triples.next[x & kLinkMask];
      if (link == kNoLink) break;
      x += (link - x) & kLinkMask;
      if (x - k >= p) break;
      const std::uint8_t* cand = data + (x - k);
      ++visits;
      // Longer means bytes best - 3 to best equal too: one load tells.
      if (Load<4>(cand + best - 3) != Load<4>(cur + best - 3)) continue;
      int n = CommonLength(cand, cur, limit);
      if (n > best) {
        best = n;
        best_pos = x - k;
        longer = true;
        break;
      }
    }
    if (!longer) break;
  }
  // What the walk cost keeps the mean up to date and counts toward linking
  // the levels it stood in for.
  if (crowded_search) {
    crowd += std::min(visits, kHistory) - crowd / kCrowdScale;
  }
  Credit(wanting, walked + visits);
  last_best = best;
  *match_pos = best_pos;
  return best;
}

int Compressor::WalkEdge(std::uint16_t head, int edge, int limit, int* best,
                         int* best_pos) {
  // Every candidate longer than best shares the group at `edge` with p, so
  // it lies on this chain; oldest first, a longer one only takes over.
  const int p = rpos;
  const int start = std::max(first, p - kHistory);
  const std::uint8_t* cur = data + p;
  const int least = *best;
  int visits = 0;
  for (int x = start + ((head - start) & kLinkMask);;) {
    const int c = x - edge;
    if (c >= p) break;
    if (c > *best_pos) {
      ++visits;
      const std::uint8_t* cand = data + c;
      if (cand[least] == cur[least]) {
        int n = CommonLength(cand, cur, limit);
        if (n > *best) {
          *best = n;
          *best_pos = c;
        }
      }
    }
    std::uint16_t link = triples.next[x & kLinkMask];
    if (link == kNoLink) break;
    x += (link - x) & kLinkMask;
  }
  return visits;
}

void Compressor::LinkGroups(int level, int from, int upto) {
  GroupChains& g = groups[level];
  if (g.filled < from) {
    // Fallen behind: positions before `from` will never be asked for, so
    // start again there; links to older tails are not made.
    g.base = g.filled = from;
  }
  if (g.filled < upto) {
    AtLevel(static_cast<std::size_t>(level), [&]<int K>() {
      LinkRange<K>(data, g.tail, g.prev, g.base, g.filled, upto, kGroupBits,
                   kLinkMask, kWindowSize);
    });
    g.filled = upto;
  }
}

int Compressor::WalkGroup(int level, int need, int limit, int* best,
                          int* best_pos) {
  // Every candidate at least `need` bytes long shares with p the level's
  // group that ends at byte need - 1, so it lies on that group's chain;
  // candidates up to best_pos cannot win.
  const int p = rpos;
  const std::uint8_t* cur = data + p;
  const int offset = need - kGroupBytes[static_cast<std::size_t>(level)];
  const GroupChains& g = groups[level];
  const int h = AtLevel(static_cast<std::size_t>(level), [&]<int K>() {
    return GroupHash<K>(cur + offset, kGroupBits);
  });
  int top = need;
  int top_pos = -1;
  int budget = kWalkBudget;
  walked += kWalkBudget;
  for (int x = g.tail[h]; x - offset > *best_pos && x >= g.base;) {
    const int c = x - offset;
    if (c < p) {
      if (--budget < 0) return -1;
      const std::uint8_t* cand = data + c;
      if (cand[need - 1] == cur[need - 1]) {
        // Newest first: an equally long older one takes over.
        int n = CommonLength(cand, cur, limit);
        if (n >= top) {
          top = n;
          top_pos = c;
        }
      }
    }
    std::uint16_t link = g.prev[x & kLinkMask];
    if (link == kNoLink) break;
    x -= (x - link) & kLinkMask;
  }
  walked -= budget;
  if (top_pos >= 0) {
    *best = top;
    *best_pos = top_pos;
    return 1;
  }
  // Nothing reaches `need`: settled if that was one more than the best.
  return need == *best + 1 ? 1 : 0;
}

void Compressor::Credit(int levels, int visits) {
  for (; levels != 0; levels &= levels - 1) {
    const int level = std::countr_zero(static_cast<unsigned>(levels));
    groups[static_cast<std::size_t>(level)].wanted += visits;
  }
}

bool Compressor::SearchGroups(int limit, int* best, int* best_pos,
                              int* wanting) {
  const int p = rpos;
  const int start = std::max(first, p - kHistory);
  // First a guess: the longest group that the last match would have
  // filled, as neighbouring matches are about as long. A group longer than
  // this search's match has no true candidate and is walked quickly; one
  // no longer than best + 1, ending at byte best, settles the search.
  const int settles = kLevelFor[static_cast<std::size_t>(*best + 1)];
  int level = std::max(settles, kLevelFor[static_cast<std::size_t>(std::min(
                                    limit, last_best + last_best / 4))]);
  while (level >= 0) {
    const int need =
        std::max(kGroupBytes[static_cast<std::size_t>(level)], *best + 1);
    const int upto = p + need - kGroupBytes[static_cast<std::size_t>(level)];
    // A level in steady use lacks only a few positions. One that has fallen
    // far behind is linked again only once the walks that it would have
    // spared since it was last used have paid for that; until then a lower
    // level, or the three-byte chains, stand in, and count for it.
    GroupChains& g = groups[static_cast<std::size_t>(level)];
    const int unlinked = upto - std::max(g.filled, start);
    if (unlinked > kSmallGap && unlinked * kLinkCost > g.wanted) {
      *wanting |= 1 << level;
      --level;
      continue;
    }
    g.wanted = 0;
    LinkGroups(level, start, upto);
    const int r = WalkGroup(level, need, limit, best, best_pos);
    if (r > 0) return true;
    if (r < 0 && level <= settles) return false;
    level = r < 0 ? settles : level - 1;
  }
  return false;
}

int Compressor::Emit(int count) {
  int r = WriteBytesFn(que, count);
  if (r != 0) refused = r;
  return r;
}

// Aligned, so that code added elsewhere does not shift the loops built into
// it across fetch boundaries: that alone moved its speed by up to a
// twentieth.
[[gnu::aligned(64)]] int Compressor::CompOut(int flag) {
  for (;;) {
    const int avail = wpos - rpos;
    int limit;
    if (flag == 0) {
      if (avail <= kKeptLookahead) return 0;
      limit = kMaxMatch;
    } else {
      if (avail == 0) break;
      limit = std::min(avail, kMaxMatch);
    }

    // No match begins at any of the last three bytes of the content.
    int best = 0;
    int distance = 0;
    if (avail > 3) best = FindMatch(limit, &distance);

    if (best >= kMinMatch) {
      int n = 0;
      if (qpos > 0) {
        que[0] = static_cast<std::uint8_t>(qpos - 1);
        n = 1 + qpos;
      }
      int lm1 = best - 1;
      if (lm1 > 14) que[n++] = static_cast<std::uint8_t>(0xF0 | (lm1 >> 4));
      // The match word is stored high byte first.
      int word = ((lm1 & 0x0F) << 12) | distance;
      que[n++] = static_cast<std::uint8_t>(word >> 8);
      que[n++] = static_cast<std::uint8_t>(word);
      if (int r = Emit(n); r != 0) return r;
      qpos = 0;
      rpos += best;
    } else {
      que[++qpos] = data[rpos];
      if (qpos == 32) {
        que[0] = 31;
        if (int r = Emit(33); r != 0) return r;
        qpos = 0;
      }
      rpos += 1;
    }
  }
  if (qpos == 0) return 0;
  que[0] = static_cast<std::uint8_t>(qpos - 1);
  int n = qpos + 1;
  qpos = 0;
  return Emit(n);
}

}  // namespace compress
