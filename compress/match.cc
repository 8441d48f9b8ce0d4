// The parse and its match finder: CompOut writes, at each position, the
// longest earlier match or a literal; the rest of this file finds that
// match and keeps the chains it walks (the design is told in engine.h).
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "compress/engine.h"

namespace compress::internal {
namespace {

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
               int count = kMaxMatch) {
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
// multiplication mixes them: sparse content links four levels of 16 to 48
// bytes at every position, where a multiplication per word costs more.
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
        live ? static_cast<std::uint16_t>(last & link_mask) : kNoLink;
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

// ---------------------------------------------------------------------------
// Chains
// ---------------------------------------------------------------------------

void Engine::LinkTriples(int upto) {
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
void Engine::LinkRun(int upto) {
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

void Engine::DropTriples(int upto) {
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

void Engine::LinkGroups(int level, int from, int upto) {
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

// ---------------------------------------------------------------------------
// The search
// ---------------------------------------------------------------------------

// Aligned like CompOut: on a long run most of the time goes to the loop
// over the run's bytes, whose speed moved with where it fell across a
// fetch boundary.
[[gnu::aligned(64)]] Match Engine::RunMatch(int limit) {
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
    return {kMaxMatch, run_from};
  }
  // The run has ended: its positions, which all begin the same three
  // bytes, are linked in one go.
  LinkRun(p - 2);
  run_from = kNone;
  return {};
}

inline Match Engine::FindMatch(int limit) {
  const int p = rpos;
  if (run_from != kNone) {
    if (const Match run = RunMatch(limit); run.length != 0) return run;
  }
  const Match best = SearchMatch(limit);
  if (best.length == kMaxMatch && RunGoesOn(data + p, data[p - 1]) &&
      RunGoesOn(data + best.pos, data[p - 1], p - best.pos)) {
    // The oldest candidate of a full-length match lies in a run that goes
    // on through p. While the run goes on, every later position of it
    // matches in full. No older one can: each later p is followed by the
    // same 256 bytes as this one, so an older position that matched in
    // full then would have matched in full here. So the oldest is the
    // later of this one and the start of the history.
    run_from = best.pos;
  }
  return best;
}

inline Match Engine::SearchMatch(int limit) {
  const int p = rpos;
  const Cursor at{p, std::max(first, p - kHistory), data + p};
  RareGroup rare;
  Match best = FirstCandidate(at, limit, rare);
  if (best.length == 0) return best;
  const SearchKind kind = Classify(at, limit, best.length, rare);
  CountCrowded(p, kind == SearchKind::kOpenCrowded);
  if (kind == SearchKind::kSettled) {
    last_best = best.length;
    return best;
  }
  int wanting = 0;  // levels that would have been walked, had they been linked
  walked = 0;
  if (kind == SearchKind::kOpenCrowded && GroupsSettle(limit, best, wanting)) {
    Credit(wanting, walked);
    last_best = best.length;
    return best;
  }
  const int visits = WalkRarest(at, limit, best, rare);
  // What the walk cost keeps the mean up to date and counts toward linking
  // the levels it stood in for.
  if (kind == SearchKind::kOpenCrowded) UpdateCrowd(visits);
  Credit(wanting, walked + visits);
  last_best = best.length;
  return best;
}

inline Match Engine::FirstCandidate(Cursor at, int limit, RareGroup& rare) {
  // The oldest position whose three bytes are those at p. Its chain is
  // asked for before the linking and dropping, which then hide the wait
  // for it from the second level of cache.
  const std::uint32_t key = Triple(at.cur);
  const TripleChains::Chain& chain =
      triples.chain[TripleHash(key, kTripleBits)];
  __builtin_prefetch(&chain);
  LinkTriples(at.p);
  DropTriples(at.start);

  if (chain.count == 0) return {};
  int q = at.start + ((chain.head - at.start) & kLinkMask);
  for (;;) {
    if (q >= at.p) return {};
    if (Triple(data + q) == key) break;
    std::uint16_t link = triples.next[q & kLinkMask];
    if (link == kNoLink) return {};
    q += (link - q) & kLinkMask;
  }
  rare.count = chain.count;
  return {CommonLength(data + q, at.cur, limit), q};
}

inline void Engine::FindRarest(Cursor at, int best, RareGroup& rare) {
  const int last = best - 3;
  if (rare.count <= kRareEnough) return;
  for (int k = std::max(rare.tried, last - kOffsetsTried + 1); k <= last; ++k) {
    int c = triples.chain[TripleHash(Triple(at.cur + k), kTripleBits)].count;
    if (c <= rare.count) {
      rare.count = c;
      rare.offset = k;
    }
  }
  rare.tried = std::max(rare.tried, last + 1);
}

inline SearchKind Engine::Classify(Cursor at, int limit, int best,
                                   RareGroup& rare) {
  if (best == limit) return SearchKind::kSettled;
  // No candidate is longer when no position at all begins the group that
  // ends at byte best: the usual end on text, found before any count
  // inside the match is looked at; its chain is asked for before the
  // positions up to there are linked.
  const TripleChains::Chain& edge_chain =
      triples.chain[TripleHash(ExactTriple(at.cur + best - 2), kTripleBits)];
  __builtin_prefetch(&edge_chain);
  LinkTriples(at.p + best - 2);
  if (edge_chain.count == 0) return SearchKind::kSettled;
  // The rarest group is looked for before the walk starts: when even it is
  // common, the longer groups may settle the search.
  FindRarest(at, best, rare);
  return rare.count > kCrowded ? SearchKind::kOpenCrowded : SearchKind::kOpen;
}

inline void Engine::CountCrowded(int p, bool crowded) {
  if (p - epoch_start >= kEpoch) {
    epoch_start = p;
    crowded_rate = epoch_crowded;
    epoch_crowded = 0;
  }
  epoch_crowded += crowded ? 1 : 0;
}

inline bool Engine::GroupsSettle(int limit, Match& best, int& wanting) {
  // Worth it while walks on the three-byte chains would meet many
  // candidates per byte; even then one such search in kSampleEvery walks
  // them, to tell when that ends.
  return crowd / kCrowdScale * crowded_rate > kCrowdedWalk * kEpoch &&
         (sample = (sample + 1) % kSampleEvery) != 0 &&
         SearchGroups(limit, best, wanting);
}

inline int Engine::WalkRarest(Cursor at, int limit, Match& best,
                              RareGroup& rare) {
  int visits = 0;
  while (best.length < limit) {
    LinkTriples(at.p + best.length - 2);
    FindRarest(at, best.length, rare);
    // The group that ends at byte best is one that the best so far and
    // every candidate as long lack: when it is the rarest, one walk over
    // its whole chain settles the search.
    const int edge = best.length - 2;
    const TripleChains::Chain& edge_chain =
        triples.chain[TripleHash(ExactTriple(at.cur + edge), kTripleBits)];
    if (edge_chain.count * kEdgeRarer < rare.count) {
      if (edge_chain.count != 0) {
        visits += WalkEdge(edge_chain.head, edge, limit, best);
      }
      break;
    }
    if (!FindLonger(at, limit, rare.offset, best, visits)) break;
  }
  return visits;
}

inline bool Engine::FindLonger(Cursor at, int limit, int offset, Match& best,
                               int& visits) {
  // Candidates after best.pos that beat best share bytes 0 to best with p,
  // so they share the group at `offset`: walk its chain, entered where
  // best.pos lies on it.
  for (int x = best.pos + offset;;) {
    std::uint16_t link = triples.next[x & kLinkMask];
    if (link == kNoLink) return false;
    x += (link - x) & kLinkMask;
    if (x - offset >= at.p) return false;
    const std::uint8_t* cand = data + (x - offset);
    ++visits;
    // Longer means bytes best - 3 to best equal too: one load tells.
    const int tail = best.length - 3;
    if (Load<4>(cand + tail) != Load<4>(at.cur + tail)) continue;
    int n = CommonLength(cand, at.cur, limit);
    if (n > best.length) {
      best = {n, x - offset};
      return true;
    }
  }
}

inline void Engine::UpdateCrowd(int visits) {
  crowd += std::min(visits, kHistory) - crowd / kCrowdScale;
}

int Engine::WalkEdge(std::uint16_t head, int edge, int limit, Match& best) {
  // Every candidate longer than best shares the group at `edge` with p, so
  // it lies on this chain; oldest first, a longer one only takes over.
  const int p = rpos;
  const int start = std::max(first, p - kHistory);
  const std::uint8_t* cur = data + p;
  const int least = best.length;
  int visits = 0;
  for (int x = start + ((head - start) & kLinkMask);;) {
    const int c = x - edge;
    if (c >= p) break;
    if (c > best.pos) {
      ++visits;
      const std::uint8_t* cand = data + c;
      if (cand[least] == cur[least]) {
        int n = CommonLength(cand, cur, limit);
        if (n > best.length) best = {n, c};
      }
    }
    std::uint16_t link = triples.next[x & kLinkMask];
    if (link == kNoLink) break;
    x += (link - x) & kLinkMask;
  }
  return visits;
}

bool Engine::SearchGroups(int limit, Match& best, int& wanting) {
  const int p = rpos;
  const int start = std::max(first, p - kHistory);
  // First a guess: the longest group that the last match would have
  // filled, as neighbouring matches are about as long. A group longer than
  // this search's match has no true candidate and is walked quickly; one
  // no longer than best + 1, ending at byte best, settles the search.
  const int settles = kLevelFor[static_cast<std::size_t>(best.length + 1)];
  int level = std::max(settles, kLevelFor[static_cast<std::size_t>(std::min(
                                    limit, last_best + last_best / 4))]);
  while (level >= 0) {
    const int group = kGroupBytes[static_cast<std::size_t>(level)];
    const int need = std::max(group, best.length + 1);
    const int upto = p + need - group;
    // A level in steady use lacks only a few positions. One that has fallen
    // far behind is linked again only once the walks that it would have
    // spared since it was last used have paid for that; until then a lower
    // level, or the three-byte chains, stand in, and count for it.
    GroupChains& g = groups[static_cast<std::size_t>(level)];
    const int unlinked = upto - std::max(g.filled, start);
    if (unlinked > kSmallGap && unlinked * kLinkCost > g.wanted) {
      wanting |= 1 << level;
      --level;
      continue;
    }
    g.wanted = 0;
    LinkGroups(level, start, upto);
    const GroupWalk walk = WalkGroup(level, need, limit, best);
    if (walk == GroupWalk::kSettled) return true;
    // Too repetitive at this length: the level that would settle the
    // search is the last one tried.
    const bool gave_up = walk == GroupWalk::kGaveUp;
    if (gave_up && level <= settles) return false;
    level = gave_up ? settles : level - 1;
  }
  return false;
}

GroupWalk Engine::WalkGroup(int level, int need, int limit, Match& best) {
  // Every candidate at least `need` bytes long shares with p the level's
  // group that ends at byte need - 1, so it lies on that group's chain;
  // candidates up to best.pos cannot win.
  const int p = rpos;
  const std::uint8_t* cur = data + p;
  const int offset = need - kGroupBytes[static_cast<std::size_t>(level)];
  const GroupChains& g = groups[level];
  const int h = AtLevel(static_cast<std::size_t>(level), [&]<int K>() {
    return GroupHash<K>(cur + offset, kGroupBits);
  });
  Match top{need, -1};  // pos -1: no candidate reaches need yet
  int budget = kWalkBudget;
  walked += kWalkBudget;
  for (int x = g.tail[h]; x - offset > best.pos && x >= g.base;) {
    const int c = x - offset;
    if (c < p) {
      if (--budget < 0) return GroupWalk::kGaveUp;
      const std::uint8_t* cand = data + c;
      if (cand[need - 1] == cur[need - 1]) {
        // Newest first: an equally long older one takes over.
        int n = CommonLength(cand, cur, limit);
        if (n >= top.length) top = {n, c};
      }
    }
    std::uint16_t link = g.prev[x & kLinkMask];
    if (link == kNoLink) break;
    x -= (x - link) & kLinkMask;
  }
  walked -= budget;
  if (top.pos >= 0) {
    best = top;
    return GroupWalk::kSettled;
  }
  // Nothing reaches `need`: settled if that was one more than the best.
  return need == best.length + 1 ? GroupWalk::kSettled
                                 : GroupWalk::kNoneThatLong;
}

void Engine::Credit(int levels, int visits) {
  for (; levels != 0; levels &= levels - 1) {
    const int level = std::countr_zero(static_cast<unsigned>(levels));
    groups[static_cast<std::size_t>(level)].wanted += visits;
  }
}

// ---------------------------------------------------------------------------
// The parse
// ---------------------------------------------------------------------------

int Engine::Emit(int count) {
  int r = WriteBytesFn(que, count);
  if (r != 0) refused = r;
  return r;
}

// Aligned, so that code added elsewhere does not shift the loops built into
// it across fetch boundaries, which alone moved its speed.
[[gnu::aligned(64)]] int Engine::CompOut(int flag) {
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
    Match match;
    if (avail > 3) match = FindMatch(limit);

    if (match.length >= kMinMatch) {
      int n = 0;
      if (qpos > 0) {
        que[0] = static_cast<std::uint8_t>(qpos - 1);
        n = 1 + qpos;
      }
      int lm1 = match.length - 1;
      if (lm1 > 14) que[n++] = static_cast<std::uint8_t>(0xF0 | (lm1 >> 4));
      // The match word is stored high byte first.
      int word = ((lm1 & 0x0F) << 12) | (rpos - match.pos);
      que[n++] = static_cast<std::uint8_t>(word >> 8);
      que[n++] = static_cast<std::uint8_t>(word);
      if (int r = Emit(n); r != 0) return r;
      qpos = 0;
      rpos += match.length;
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

// The decision at rpos with the limits of the final pass: CompOut's step
// without its output.
Engine::Decision Engine::Decide() {
  const int avail = wpos - rpos;
  const int limit = std::min(avail, kMaxMatch);
  Match match;
  if (avail > 3) match = FindMatch(limit);
  if (match.length >= kMinMatch) {
    const Decision d{match.length, rpos - match.pos};
    rpos += match.length;
    return d;
  }
  rpos += 1;
  return {1, 0};
}

// Decide in a loop of its own, aligned as CompOut's is and with the search
// built in: a call per decision would cost a good part of a search.
[[gnu::aligned(64)]] int Engine::DecideUntil(int end, std::uint32_t* out) {
  int made = 0;
  while (rpos < end) {
    const int avail = wpos - rpos;
    const int limit = std::min(avail, kMaxMatch);
    Match match;
    if (avail > 3) match = FindMatch(limit);
    if (match.length >= kMinMatch) {
      out[made++] = static_cast<std::uint32_t>(match.length) << kDecisionShift |
                    static_cast<std::uint32_t>(rpos - match.pos);
      rpos += match.length;
    } else {
      out[made++] = std::uint32_t{1} << kDecisionShift;
      rpos += 1;
    }
  }
  return made;
}

}  // namespace compress::internal
