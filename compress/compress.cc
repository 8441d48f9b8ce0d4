// Compressor, the engine's public face, and the engine's window: starting
// a stream, taking its bytes in and sliding the buffer. The parse and the
// match finder are in match.cc.
#include "compress/compress.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "compress/engine.h"
#include "compress/parallel.h"

namespace compress {

Compressor::Compressor() : engine_(std::make_unique<internal::Engine>()) {}
Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

void Compressor::CompWriteInit(ByteSink sink) {
  engine_->CompWriteInit(std::move(sink));
}

int Compressor::CompWrite(const std::uint8_t* bytes, int count, int compac) {
  return engine_->CompWrite(bytes, count, compac);
}

int Compressor::CompWrite(const std::uint8_t* bytes, int count) {
  return engine_->CompWrite(bytes, count);
}

int Compressor::CompWriteAll(const std::uint8_t* bytes, int count) {
  return engine_->CompWriteAll(bytes, count);
}

namespace internal {

void Engine::CompWriteInit(ByteSink sink) {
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

void Engine::ResetChains() {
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

int Engine::CompWrite(const std::uint8_t* bytes, int count, int compac) {
  if (compac == 0) return WriteBytesFn(bytes, count);
  return CompWrite(bytes, count);
}

int Engine::CompWrite(const std::uint8_t* bytes, int count) {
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

int Engine::CompWriteAll(const std::uint8_t* bytes, int count) {
  if (refused != 0) return refused;
  if (wpos != first || qpos != 0 || count <= 0) {
    if (count > 0) {
      if (int r = CompWrite(bytes, count); r != 0) return r;
    }
    return CompWrite(bytes, 0);
  }
  if (const ParallelPlan plan = PlanFor(count); plan.threads > 1) {
    return CompWriteAllParallel(*this, bytes, count, plan);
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

void Engine::StartAt(const std::uint8_t* content, int count, int p) {
  // What was linked before lies in the same content: dropped while data
  // still names it.
  data = content;
  first = 0;
  wpos = count;
  ResetChains();
  triples.filled = triples.dropped = std::max(0, p - kHistory);
  rpos = p;
  qpos = 0;
  last_best = 0;
  crowd = 0;
  sample = 0;
  epoch_start = p;
  epoch_crowded = 0;
  crowded_rate = 0;
}

void Engine::EndContent() {
  ResetChains();
  data = wbuf;
  first = rpos = wpos = 0;
  qpos = 0;
}

void Engine::SlideWindow() {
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

}  // namespace internal
}  // namespace compress
