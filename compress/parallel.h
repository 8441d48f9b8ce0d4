// The parse of content held in memory on several threads, with the stream
// and the sink calls of the one-thread engine. Internal to compress/.
//
// The decision at a position (the longest match within the history, the
// oldest of equals, or a literal) depends only on the position and the
// content, never on how the parse got there. So the content is cut into
// chunks, and each chunk is parsed on its own thread from its first byte,
// its chains warmed on the history before it. The true path is then
// followed in order from the start: where it reaches a position at which
// the chunk's own parse also began a token, the rest of that chunk's
// decisions are taken as they are; until then it is parsed on alone. The
// thread that parsed a chunk also writes its path as tokens, from no
// pending literals: once the paths have met, the calling thread's writing
// differs from it only in the literals pending, until both hold as many
// (at the next match at the latest); from there on the calling thread
// hands the chunk's tokens to the sink as they are. In
// long runs and short periods the two paths never meet (every token is a
// full-length match in its own phase): after a while parsed alone, the
// rest of the chunk is parsed again in pieces that begin on the true path
// and a multiple of the longest match apart, so that they share its phase.
#ifndef COMPRESS_PARALLEL_H_
#define COMPRESS_PARALLEL_H_

#include <sched.h>

#include <cstdint>

namespace compress::internal {

class Engine;

// Up to twice as many chunks as threads are parsed ahead of the one being
// stitched. Each decision takes 4 bytes, so a thread holds its engine
// (about 600 KB), one more for parsing a chunk again in pieces, and the
// decisions of two chunks and of their pieces (at most 4 bytes per byte of
// a chunk each: 1 MiB at the largest chunk), and the tokens of the two
// chunks (each at most 33 bytes per 32 of the chunk, and a byte per token,
// a third of its bytes at most: 350 KiB at the largest chunk). Only what
// is written is touched. The threads' state is taken when they start, the
// pieces' state when a chunk is first parsed again.
// Content below kOneThreadBelow is parsed on one thread: the threads'
// start costs about what they would save. A file is cut into about
// kChunksPerThread chunks a thread, no smaller than kMinChunk, nor larger
// than kMaxChunk.
inline constexpr int kOneThreadBelow = 512 * 1024;
inline constexpr int kMinChunk = 32 * 1024;
inline constexpr int kMaxChunk = 256 * 1024;
inline constexpr int kChunksPerThread = 4;
// Decisions made alone in a chunk after which the rest of it is parsed
// again in pieces. Counted in decisions, not bytes: a run or a period
// parsed alone costs little per byte, its matches being full length, and
// is best left to go on; on other content the paths meet within a few
// hundred decisions.
inline constexpr int kGiveUp = 1024;

// The parse begins alone, in steps of kProbe bytes, for as long as a step
// is cheap: parsed at kCheapSpeed bytes a microsecond or more (long runs,
// where every search is settled at once). Timed rather than counted in
// decisions: runs of a few bytes and short periods make as few decisions
// as long runs, but each costs a search.
inline constexpr int kProbe = 16 * 1024;
inline constexpr int kCheapSpeed = 1000;

// For tests: state that is refused when it is first asked for, as when
// there is no memory for it.
inline constexpr int kFailThreadState = 1;    // the slots of the chunks
inline constexpr int kFailHelperParsers = 2;  // every helper's engine
inline constexpr int kFailPieces = 4;         // parsing again in pieces
inline constexpr int kFailTokenRoom = 8;      // the chunks' tokens

struct ParallelPlan {
  int threads = 1;        // 1: the one-thread engine
  int chunk = kMaxChunk;  // bytes; a multiple of 256
  int give_up = kGiveUp;
  int probe = 0;  // bytes per step of the alone start; 0: none
  int fail = 0;   // kFail... bits, for tests
};

// The CPUs the calling thread may run on (mine), and the same but the one
// it runs on now (others), for threads that must begin at once beside it;
// false when there is no other.
bool OtherCpus(cpu_set_t& mine, cpu_set_t& others);

// The threads the parse may use: RUVOLT_THREADS when it holds a positive
// number, else the CPUs this process may run on (its affinity and its
// cgroup's CPU quota). Read once.
int UsableThreads();

// How count bytes in memory are parsed with up to `threads` threads (the
// usable ones when left out): on one thread below kOneThreadBelow.
ParallelPlan PlanFor(int count, int threads);
ParallelPlan PlanFor(int count);

// CompWriteAll of count bytes on a fresh stream of `engine`, by `plan`
// (any thread count and chunk size, for tests): the same sink calls and
// result as the one-thread engine.
int CompWriteAllParallel(Engine& engine, const std::uint8_t* bytes, int count,
                         const ParallelPlan& plan);

}  // namespace compress::internal

#endif  // COMPRESS_PARALLEL_H_
