// The compressor. For given content exactly one stream is right, so all the
// speed lies in finding, at each position, the longest earlier match (the
// oldest of equally long ones) without walking every three-byte repeat.
// The first candidate is the oldest position with the same three bytes.
// Once the best so far is B bytes long, only later positions that share all
// B bytes can beat it, and those lie on the chain of every group inside the
// B bytes: the search walks the chain of the rarest three-byte group there,
// or of a longer group when all of them are common, entered where the best
// candidate lies on it, so the walk goes oldest first and skips everything
// that cannot win.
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
constexpr std::array<int, 3> kGroupBytes = {6, 12, 32};

// kLevelOf[n]: the group level whose chains serve a best match of n bytes:
// 1 + the index of the longest group that fits in n bytes, or 0 for none.
constexpr std::array<std::uint8_t, 257> kLevelOf = [] {
  std::array<std::uint8_t, 257> levels{};
  for (std::size_t n = 0; n <= 256; ++n) {
    for (std::size_t g = 0; g < kGroupBytes.size(); ++g) {
      if (kGroupBytes[g] <= static_cast<int>(n)) {
        levels[n] = static_cast<std::uint8_t>(g + 1);
      }
    }
  }
  return levels;
}();

// A search turns to the longer groups once even the rarest three-byte group
// it has looked at inside its best match has more positions than this in
// the history (few letters, sparse content), and once the candidates that
// such walks met would have paid for linking the level (a link costing
// about as much as kLinksPerVisit candidates).
constexpr int kCrowded = 128;
constexpr int kLinksPerVisit = 2;

// New offsets looked at for a rarer three-byte group each time the best
// match grows; any of them gives the same matches, the rarest the fewest
// candidates.
constexpr int kOffsetsTried = 16;
// A chain this short is walked as it is.
constexpr int kRareEnough = 8;

template <int N>
std::uint64_t Load(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, N);
  return v;
}

// The three bytes at p as one value, for comparing and hashing only. Reads
// one byte more: every group that the engine looks at has content behind
// it (a search needs four bytes left, a match ends before the content does).
std::uint32_t Triple(const std::uint8_t* p) {
  const auto word = static_cast<std::uint32_t>(Load<4>(p));
  if constexpr (std::endian::native == std::endian::little) {
    return word & 0x00FFFFFFu;
  } else {
    return word >> 8;
  }
}

// Whether the three bytes of a Triple are one byte thrice.
bool IsRun(std::uint32_t triple) { return (triple & 0xFFFF) == (triple >> 8); }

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

// Multiplicative hashes: any function of the group's bytes finds the same
// matches, and a well-mixed one keeps unrelated groups out of each chain.
int TripleHash(std::uint32_t triple, int bits) {
  return static_cast<int>((triple * 0x9E3779B1u) >> (32 - bits));
}

template <int N>
int GroupHash(const std::uint8_t* p, int bits) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t acc = 0;
  for (int i = 0; i + 8 <= N; i += 8) {
    acc = std::rotl((acc ^ Load<8>(p + i)) * kMul, 29);
  }
  if constexpr (N % 8 != 0) acc = (acc ^ Load<N % 8>(p + N / 8 * 8)) * kMul;
  return static_cast<int>(acc >> (64 - bits));
}

// Links positions [from, upto) of one group level; K is its group length.
template <int K>
void LinkRange(const std::uint8_t* data, int* tail, std::uint16_t* next,
               int base, int from, int upto, int bits, int link_mask,
               int ring) {
  for (int x = from; x < upto; ++x) {
    int h = GroupHash<K>(data + x, bits);
    next[x & link_mask] = 0x8000;
    // A tail from before the last restart, or whose link slot has been
    // taken by a newer position, links to the spare last entry.
    int last = tail[h];
    bool live = last >= base && last > x - ring;
    next[live ? last & link_mask : ring] =
        static_cast<std::uint16_t>(x & link_mask);
    tail[h] = x;
  }
}

// Dispatches to LinkRange for group level g (0-based).
template <std::size_t I = 0, typename... Args>
void LinkLevel(std::size_t g, Args... args) {
  if constexpr (I + 1 == kGroupBytes.size()) {
    LinkRange<kGroupBytes[I]>(args...);
  } else if (g == I) {
    LinkRange<kGroupBytes[I]>(args...);
  } else {
    LinkLevel<I + 1>(g, args...);
  }
}

}  // namespace

void Compressor::CompWriteInit(ByteSink sink) {
  WriteBytesFn = std::move(sink);
  data = wbuf;
  first = rpos = wpos = 0;
  qpos = 0;
  refused = 0;
  ResetChains();
}

void Compressor::ResetChains() {
  for (auto& chain : triples.chain) chain = {kNoLink, kNoLink, 0};
  triples.filled = triples.dropped = first;
  for (GroupChains& level : groups) {
    std::fill(std::begin(level.tail), std::end(level.tail), kNone);
    level.base = level.filled = kNone;
    level.wanted = 0;
  }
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
  // The chains name positions in the caller's bytes: forget them, so that
  // nothing of them is read after the call.
  data = wbuf;
  first = rpos = wpos = 0;
  ResetChains();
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
  triples.filled -= shift;
  triples.dropped -= shift;
  for (GroupChains& level : groups) {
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

const std::uint16_t* Compressor::LinkGroups(int level, int from, int upto) {
  GroupChains& g = groups[level - 1];
  assert(g.filled < from || g.base <= from);
  if (g.filled < from) {
    // Fallen behind: positions before `from` will never be asked for, so
    // start again there; links from older tails are not followed.
    g.base = g.filled = from;
  }
  if (g.filled < upto) {
    LinkLevel(static_cast<std::size_t>(level - 1), data, g.tail, g.next, g.base,
              g.filled, upto, kGroupBits, kLinkMask, kWindowSize);
  }
  g.filled = std::max(g.filled, upto);
  return g.next;
}

int Compressor::FindMatch(int limit, int* distance) {
  const int p = rpos;
  const int start = std::max(first, p - kHistory);
  const std::uint8_t* cur = data + p;
  LinkTriples(p);
  DropTriples(start);

  // The oldest position whose three bytes are those at p.
  const std::uint32_t key = Triple(cur);
  const int h = TripleHash(key, kTripleBits);
  const TripleChains::Chain& chain = triples.chain[h];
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
  int tried = 1;             // offsets below this have been looked at
  bool mixed = !IsRun(key);  // not all of the groups looked at are runs
  while (best < limit) {
    const int last = best - 3;
    LinkTriples(p + last);
    if (rare_count > kRareEnough) {
      for (int k = std::max(tried, last - kOffsetsTried + 1); k <= last; ++k) {
        const std::uint32_t triple = Triple(cur + k);
        mixed = mixed || !IsRun(triple);
        int c = triples.chain[TripleHash(triple, kTripleBits)].count;
        if (c <= rare_count) {
          rare_count = c;
          rare_offset = k;
        }
      }
      tried = std::max(tried, last + 1);
    }

    int k = rare_offset;
    const std::uint16_t* next = triples.next;
    const int level = kLevelOf[static_cast<std::size_t>(best)];
    if (rare_count > kCrowded && level > 0 && mixed) {
      // Worth it when the positions still to be linked cost less than the
      // walks they spare, counted since the level was last used; a level
      // in steady use lacks only a few. Inside a run every longer group is
      // as common as the three-byte one, so runs never ask for one.
      const int group_offset =
          best - kGroupBytes[static_cast<std::size_t>(level - 1)];
      GroupChains& g = groups[level - 1];
      const int unlinked = p + group_offset - std::max(g.filled, start);
      g.wanted += rare_count;
      if (unlinked <= kLinksPerVisit * g.wanted) {
        g.wanted = 0;
        k = group_offset;
        next = LinkGroups(level, start, p + k);
      }
    }
    bool longer = false;
    for (int x = best_pos + k;;) {
      std::uint16_t link = next[x & kLinkMask];
      if (link == kNoLink) break;
      x += (link - x) & kLinkMask;
      if (x - k >= p) break;
      const std::uint8_t* cand = data + (x - k);
      if (cand[best] != cur[best]) continue;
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
  *distance = p - best_pos;
  return best;
}

int Compressor::Emit(int count) {
  int r = WriteBytesFn(que, count);
  if (r != 0) refused = r;
  return r;
}

int Compressor::CompOut(int flag) {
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
