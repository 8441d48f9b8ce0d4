// The reference engine: an 8192-byte ring holding 4094 bytes of history and
// up to 4098 bytes of lookahead, with hash chains over three-byte groups
// walked oldest first.
#include "tests/reference_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace compress {

void ReferenceCompressor::CompWriteInit(ByteSink sink) {
  WriteBytesFn = std::move(sink);
  // The history starts as zeros that belong to no chain; the rest of the
  // window is overwritten before it is ever read.
  std::memset(wbuf, 0, kHistory);
  tpos = 0;
  wpos = rpos = kHistory;
  qpos = 0;
  Hdmy = kHistory;
  std::memset(Hash_s, 0, sizeof Hash_s);
  std::memset(Hash_e, 0, sizeof Hash_e);
  std::memset(Hnxt, 0, sizeof Hnxt);
}

int ReferenceCompressor::CompWrite(const std::uint8_t* bytes, int count,
                                   int compac) {
  if (compac == 0) return WriteBytesFn(bytes, count);
  return CompWrite(bytes, count);
}

int ReferenceCompressor::CompWrite(const std::uint8_t* bytes, int count) {
  if (count <= 0) return CompOut(1);
  while (count > 0) {
    if (wpos == tpos) {
      if (int r = CompOut(0); r != 0) return r;
      continue;
    }
    // Fill up to tpos, or to the end of the ring and wrap on the next turn.
    int run = wpos < tpos ? tpos - wpos : kWindowSize - wpos;
    int k = std::min(run, count);
    std::memcpy(wbuf + wpos, bytes, static_cast<std::size_t>(k));
    bytes += k;
    count -= k;
    wpos = (wpos + k) & kMask;
  }
  return 0;
}

int ReferenceCompressor::MkHash(int p) const {
  // The second and third byte weigh the same, so 61 62 63 and 61 63 62
  // collide; the chain walk sorts that out.
  return (wbuf[p & kMask] + 2 * wbuf[(p + 1) & kMask] +
          2 * wbuf[(p + 2) & kMask]) &
         (kHashSize - 1);
}

void ReferenceCompressor::Advance() {
  // The position leaving the history is the oldest of all, so it is always
  // the head of its chain.
  int old = tpos++;
  if (Hdmy > 0) {
    --Hdmy;
  } else {
    int h = MkHash(old);
    if (Hash_s[h] == old + 1) {
      Hash_s[h] = Hnxt[old];
      if (Hash_s[h] == 0) Hash_e[h] = 0;
    }
    Hnxt[old] = 0;
  }
  tpos &= kMask;

  old = rpos++;
  int h = MkHash(old);
  Hnxt[old] = 0;
  if (Hash_e[h] != 0) {
    Hnxt[Hash_e[h] - 1] = static_cast<std::int16_t>(old + 1);
  } else {
    Hash_s[h] = static_cast<std::int16_t>(old + 1);
  }
  Hash_e[h] = static_cast<std::int16_t>(old + 1);
  rpos &= kMask;
}

int ReferenceCompressor::CompOut(int flag) {
  for (;;) {
    int avail = (wpos - rpos) & kMask;
    int limit;
    if (flag == 0) {
      // Keep a lookahead of 259 bytes, enough for a 256-byte match and the
      // hash of its last position, until more content or the flush comes.
      if (avail - 3 <= kMaxMatch) return 0;
      limit = kMaxMatch;
    } else {
      limit = std::min(avail, kMaxMatch);
    }

    int best = 0;
    int distance = 0;
    if (flag == 0 || avail > 3) {
      for (int c = Hash_s[MkHash(rpos)]; c != 0; c = Hnxt[c - 1]) {
        int cand = c - 1;
        if (wbuf[(cand + best) & kMask] != wbuf[(rpos + best) & kMask]) {
          continue;
        }
        int i = 0;
        while (i < limit &&
               wbuf[(cand + i) & kMask] == wbuf[(rpos + i) & kMask]) {
          ++i;
        }
        // Strictly longer only: of equal matches the oldest stays.
        if (i > best) {
          best = i;
          distance = (rpos - cand) & kMask;
          if (best >= kMaxMatch) break;
        }
      }
    }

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
      if (int r = WriteBytesFn(que, n); r != 0) return r;
      qpos = 0;
      for (int k = 0; k < best; ++k) Advance();
    } else if (avail > 0) {
      que[++qpos] = wbuf[rpos];
      if (qpos == 32) {
        que[0] = 31;
        if (int r = WriteBytesFn(que, 33); r != 0) return r;
        qpos = 0;
      }
      Advance();
    }

    if (flag == 1 && rpos == wpos) {
      if (qpos == 0) return 0;
      que[0] = static_cast<std::uint8_t>(qpos - 1);
      int n = qpos + 1;
      qpos = 0;
      return WriteBytesFn(que, n);
    }
  }
}

}  // namespace compress
