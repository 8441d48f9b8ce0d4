// The compressor. For given content exactly one stream is right, so all the
// speed lies in finding, at each position, the longest earlier match (the
// oldest of equally long ones) without walking every three-byte repeat:
// after a first candidate of length B, only later positions that share the
// B bytes can beat it, and those all share the group of bytes that ends at
// B; chains over such longer groups list them, and the search walks the
// longest chain that still fits inside the B bytes, entered at the best
// candidate so far.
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
constexpr std::array<int, 7> kGroupBytes = {4, 6, 8, 12, 16, 24, 32};

// kLevelOf[n]: the chain level used once the best match is n bytes long:
// 0 for the three-byte chains, else 1 + the index of the longest group that
// fits in n bytes.
constexpr std::array<std::uint8_t, 257> kLevelOf = [] {
  std::array<std::uint8_t, 257> levels{};
  for (int n = 0; n <= 256; ++n) {
    std::uint8_t level = 0;
    for (std::size_t g = 0; g < kGroupBytes.size(); ++g) {
      if (kGroupBytes[g] <= n) level = static_cast<std::uint8_t>(g + 1);
    }
    levels[static_cast<std::size_t>(n)] = level;
  }
  return levels;
}();

template <int N>
std::uint64_t Load(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, N);
  return v;
}

std::uint32_t Triple(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) |
         static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16;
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

int GroupHashOfLevel(int level, const std::uint8_t* p, int bits) {
  switch (level) {
    case 1:
      return GroupHash<kGroupBytes[0]>(p, bits);
    case 2:
      return GroupHash<kGroupBytes[1]>(p, bits);
    case 3:
      return GroupHash<kGroupBytes[2]>(p, bits);
    case 4:
      return GroupHash<kGroupBytes[3]>(p, bits);
    case 5:
      return GroupHash<kGroupBytes[4]>(p, bits);
    case 6:
      return GroupHash<kGroupBytes[5]>(p, bits);
    default:
      return GroupHash<kGroupBytes[6]>(p, bits);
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
  std::fill(std::begin(triples.head), std::end(triples.head), kNone);
  std::fill(std::begin(triples.tail), std::end(triples.tail), kNone);
  triples.filled = triples.dropped = first;
  for (GroupChains& level : groups) {
    std::fill(std::begin(level.tail), std::end(level.tail), kNone);
    level.base = level.filled = kNone;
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
  // Keep the history and the lookahead; a shift by a multiple of the link
  // ring's size keeps every position on its own link slot.
  int start = std::max(first, rpos - kHistory);
  int shift = start / kWindowSize * kWindowSize;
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
  for (int& v : triples.head) move(v);
  for (int& v : triples.tail) move(v);
  for (int& v : triples.next) move(v);
  for (GroupChains& level : groups) {
    move(level.base);
    move(level.filled);
    for (int& v : level.tail) move(v);
    for (int& v : level.next) move(v);
  }
}

void Compressor::LinkTriples(int upto) {
  for (int x = triples.filled; x < upto; ++x) {
    int h = TripleHash(Triple(data + x), kTripleBits);
    int slot = x & kLinkMask;
    triples.next[slot] = kNone;
    triples.hash[slot] = static_cast<std::uint16_t>(h);
    if (triples.head[h] == kNone) {
      triples.head[h] = x;
    } else {
      triples.next[triples.tail[h] & kLinkMask] = x;
    }
    triples.tail[h] = x;
  }
  triples.filled = std::max(triples.filled, upto);
}

void Compressor::DropTriples(int upto) {
  int end = std::min(upto, triples.filled);
  for (int x = triples.dropped; x < end; ++x) {
    int slot = x & kLinkMask;
    int h = triples.hash[slot];
    assert(triples.head[h] == x);
    triples.head[h] = triples.next[slot];
  }
  triples.dropped = std::max(triples.dropped, end);
}

int* Compressor::LinkGroups(int level, int from, int upto) {
  GroupChains& g = groups[level - 1];
  assert(g.filled < from || g.base <= from);
  if (g.filled < from) {
    // Fallen behind: positions before `from` will never be asked for, so
    // start again there; links from older tails are not followed.
    g.base = g.filled = from;
  }
  for (int x = g.filled; x < upto; ++x) {
    int h = GroupHashOfLevel(level, data + x, kGroupBits);
    g.next[x & kLinkMask] = kNone;
    int tail = g.tail[h];
    if (tail >= g.base && tail > x - kWindowSize) g.next[tail & kLinkMask] = x;
    g.tail[h] = x;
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
  int q = triples.head[TripleHash(key, kTripleBits)];
  while (q != kNone && q < p && Triple(data + q) != key) {
    q = triples.next[q & kLinkMask];
  }
  if (q == kNone || q >= p) return 0;

  int best = CommonLength(data + q, cur, limit);
  int best_pos = q;
  while (best < limit) {
    // Candidates after best_pos that beat best share bytes 0 to best with
    // p, so they share the group that ends at byte best - 1; best_pos is on
    // that group's chain, shifted by k.
    const int level = kLevelOf[static_cast<std::size_t>(best)];
    const int k =
        best -
        (level == 0 ? 3 : kGroupBytes[static_cast<std::size_t>(level - 1)]);
    const int* next;
    if (level == 0) {
      LinkTriples(p + k);
      next = triples.next;
    } else {
      next = LinkGroups(level, start, p + k);
    }
    int x = next[(best_pos + k) & kLinkMask];
    bool longer = false;
    for (; x != kNone && x - k < p; x = next[x & kLinkMask]) {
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
