// The parallel parse (the idea is told in parallel.h): batches of chunks
// parsed side by side, then stitched in order and written as CompOut
// writes them.
#include "compress/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "compress/engine.h"

namespace compress::internal {
namespace {

// A decision packed into 32 bits: length above, distance in the low twelve.
using Packed = std::uint32_t;
constexpr int kDistanceBits = Engine::kDecisionShift;

Packed Pack(Engine::Decision d) {
  return static_cast<Packed>(d.length) << kDistanceBits |
         static_cast<Packed>(d.distance);
}
int LengthOf(Packed p) { return static_cast<int>(p >> kDistanceBits); }
int DistanceOf(Packed p) {
  return static_cast<int>(p & ((1u << kDistanceBits) - 1));
}

// The CPUs in this process's affinity mask.
int AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  return std::max(1, CPU_COUNT(&set));
}

// The tightest CPU quota ("quota period" in cpu.max) of this process's
// cgroup and the ones above it, rounded up; 0 for none.
int QuotaCpus() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty() || path[0] != '/') return 0;
  int best = 0;
  for (;;) {
    std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (max >> quota >> period && quota != "max" && period > 0) {
      const long long q = std::atoll(quota.c_str());
      if (q > 0) {
        const int cpus =
            static_cast<int>(std::max(1LL, (q + period - 1) / period));
        best = best == 0 ? cpus : std::min(best, cpus);
      }
    }
    if (path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return best;
}

int ThreadsFromSystem() {
  int cpus = AffinityCpus();
  if (const int quota = QuotaCpus(); quota > 0) cpus = std::min(cpus, quota);
  return cpus;
}

// Writes decisions as CompOut does: literals gathered into runs of 32 from
// the end of the last match, a match with the shorter run before it.
class TokenWriter {
 public:
  TokenWriter(Engine& engine, const std::uint8_t* content)
      : engine_(engine), content_(content) {}

  int Put(int pos, Packed d) {
    const int length = LengthOf(d);
    if (DistanceOf(d) == 0) {
      que_[++qpos_] = content_[pos];
      if (qpos_ < 32) return 0;
      que_[0] = 31;
      qpos_ = 0;
      return engine_.Send(que_, 33);
    }
    int n = 0;
    if (qpos_ > 0) {
      que_[0] = static_cast<std::uint8_t>(qpos_ - 1);
      n = 1 + qpos_;
    }
    const int lm1 = length - 1;
    if (lm1 > 14) que_[n++] = static_cast<std::uint8_t>(0xF0 | (lm1 >> 4));
    // The match word is stored high byte first.
    const int word = ((lm1 & 0x0F) << 12) | DistanceOf(d);
    que_[n++] = static_cast<std::uint8_t>(word >> 8);
    que_[n++] = static_cast<std::uint8_t>(word);
    qpos_ = 0;
    return engine_.Send(que_, n);
  }

  int Flush() {
    if (qpos_ == 0) return 0;
    que_[0] = static_cast<std::uint8_t>(qpos_ - 1);
    const int n = qpos_ + 1;
    qpos_ = 0;
    return engine_.Send(que_, n);
  }

 private:
  Engine& engine_;
  const std::uint8_t* content_;
  int qpos_ = 0;
  std::uint8_t que_[36] = {};
};

// One chunk of a batch: [begin, end), and its own parse from begin until
// it has passed end.
// A chunk of n bytes makes at most n decisions. Aligned to a cache line:
// the threads that fill neighbouring chunks must not share one.
struct alignas(64) Chunk {
  int begin = 0;
  int end = 0;
  int made = 0;      // decisions made
  int capacity = 0;  // room for decisions
  std::unique_ptr<Packed[]> decisions;

  // Room for the decisions of up to n bytes; left uninitialised, so that
  // only what the parse writes costs memory.
  void MakeRoom(int n) {
    capacity = n;
    decisions.reset(new Packed[static_cast<std::size_t>(n)]);
  }
};

void ParseChunk(Engine& engine, const std::uint8_t* content, int count,
                Chunk& chunk) {
  assert(chunk.end - chunk.begin <= chunk.capacity);
  engine.StartAt(content, count, chunk.begin);
  chunk.made = engine.DecideUntil(chunk.end, chunk.decisions.get());
}

// Blocks every signal in the calling thread while it lives, so that the
// threads started meanwhile inherit the full mask: a signal then reaches
// the calling thread, as in a process of one thread.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Rounds up to a multiple of the longest match, so that chunks started on
// the true path inside a run or period share its phase.
int InPhase(long long n) {
  return static_cast<int>((n + kMaxMatch - 1) / kMaxMatch * kMaxMatch);
}

// Parses chunks [0, n) of `chunks` side by side on up to parsers.size()
// threads, the calling one included.
void ParseSideBySide(std::vector<std::unique_ptr<Engine>>& parsers,
                     const std::uint8_t* content, int count,
                     std::vector<Chunk>& chunks, int n) {
  std::atomic<int> next{0};
  auto work = [&](Engine& parser) {
    for (int i; (i = next.fetch_add(1)) < n;) {
      ParseChunk(parser, content, count, chunks[static_cast<std::size_t>(i)]);
    }
  };
  const int helpers = std::min(static_cast<int>(parsers.size()), n) - 1;
  std::vector<std::thread> threads;
  {
    const SignalsBlocked blocked;
    for (int i = 0; i < helpers; ++i) {
      try {
        threads.emplace_back(
            work, std::ref(*parsers[static_cast<std::size_t>(i + 1)]));
      } catch (const std::system_error&) {
        break;  // fewer threads take the same chunks
      }
    }
  }
  work(*parsers[0]);
  for (std::thread& thread : threads) thread.join();
}

// The chunks lie at fixed places, at multiples of the plan's chunk size.
// Helper threads parse them in order, at most `window_` ahead of
// the chunk being stitched, into a ring of that many slots; the calling
// thread stitches them in order, so that writing the stream overlaps the
// parse, and while it waits parses the chunks that no helper has taken.
class ParallelParse {
 public:
  ParallelParse(Engine& engine, const std::uint8_t* content, int count,
                const ParallelPlan& plan)
      : engine_(engine),
        content_(content),
        count_(count),
        plan_(plan),
        threads_(std::max(1, plan.threads)),
        window_(2 * threads_),
        chunk_(std::max(1, plan.chunk)),
        total_(static_cast<int>((static_cast<long long>(count) + chunk_ - 1) /
                                chunk_)),
        writer_(engine, content),
        slots_(static_cast<std::size_t>(window_)) {
    // Everything is allocated here, before the first sink call, so that the
    // threads allocate nothing.
    for (Slot& slot : slots_) slot.chunk.MakeRoom(chunk_);
    own_ = std::make_unique<Engine>();
    for (int i = 1; i < std::min(threads_, total_); ++i) {
      parsers_.push_back(std::make_unique<Engine>());
    }
    for (int i = 0; i < threads_; ++i) {
      respeculators_.push_back(std::make_unique<Engine>());
    }
    for (std::vector<Chunk>& pieces : pieces_) {
      pieces.resize(static_cast<std::size_t>(window_));
      for (Chunk& piece : pieces) piece.MakeRoom(PieceSize(chunk_));
    }
  }

  ~ParallelParse() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }

  int Run() {
    int t = 0;  // the true path: the next position to decide
    if (int r = GoOnWhileCheap(t); r != 0) return r;
    if (t < count_) {
      // The rest of t's chunk is the true path, parsed here while the
      // helpers start on the chunks after it.
      const int k = static_cast<int>(t / chunk_);
      next_ = consumed_ = k + 1;
      StartHelpers();
      const long long end = (static_cast<long long>(k) + 1) * chunk_;
      int made = 0;
      if (int r = Alone(t, static_cast<int>(std::min<long long>(end, count_)),
                        made);
          r != 0) {
        return r;
      }
      for (int i = k + 1; i < total_; ++i) {
        if (int r = FollowChunk(i, t); r != 0) return r;
        Release(i);
      }
    }
    return writer_.Flush();
  }

 private:
  struct Slot {
    Chunk chunk;
    int ready = -1;  // the chunk whose decisions the slot holds
  };
  // Bytes parsed alone between two looks at whether a chunk is ready.
  static constexpr int kAloneStep = 4096;
  // How often a chunk may be parsed again from the true path, each time in
  // smaller pieces.
  static constexpr int kMaxDepth = 3;

  Slot& SlotOf(int i) { return slots_[static_cast<std::size_t>(i % window_)]; }

  void StartHelpers() {
    const SignalsBlocked blocked;
    for (const std::unique_ptr<Engine>& parser : parsers_) {
      try {
        helpers_.emplace_back(&ParallelParse::Help, this, std::ref(*parser));
      } catch (const std::system_error&) {
        break;  // the calling thread parses what no helper takes
      }
    }
  }

  void ParseInto(Engine& parser, int i) {
    Chunk& chunk = SlotOf(i).chunk;
    const long long begin = static_cast<long long>(i) * chunk_;
    chunk.begin = static_cast<int>(begin);
    chunk.end = static_cast<int>(std::min<long long>(begin + chunk_, count_));
    ParseChunk(parser, content_, count_, chunk);
  }

  void Help(Engine& parser) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      room_.wait(lock, [&] {
        return stop_ || (next_ < total_ && next_ < consumed_ + window_);
      });
      if (stop_) return;
      const int i = next_++;
      lock.unlock();
      ParseInto(parser, i);
      lock.lock();
      SlotOf(i).ready = i;
      // Only the stitching thread waits for a chunk.
      ready_.notify_one();
    }
  }

  // Follows the true path from t through chunk i. Until a helper has
  // parsed the chunk, the path goes on alone (or this thread parses a
  // chunk that no helper has taken): it never waits while there is work.
  int FollowChunk(int i, int& t) {
    const int end = static_cast<int>(
        std::min<long long>((static_cast<long long>(i) + 1) * chunk_, count_));
    while (t < end) {
      if (const Chunk* chunk = Ready(i)) return Stitch(*chunk, t, 0);
      int made = 0;
      if (int r = Alone(t, std::min(t + kAloneStep, end), made); r != 0) {
        return r;
      }
    }
    // Passed alone: the chunk's slot is reused once its parse is done.
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return SlotOf(i).ready == i || next_ <= i; });
    if (next_ <= i) next_ = i + 1;  // not taken: no need to parse it
    return 0;
  }

  // Chunk i once parsed; else parses a chunk that no helper has taken, and
  // gives none.
  const Chunk* Ready(int i) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (SlotOf(i).ready == i) return &SlotOf(i).chunk;
    if (next_ < total_ && next_ < consumed_ + window_) {
      const int j = next_++;
      lock.unlock();
      ParseInto(*own_, j);
      lock.lock();
      SlotOf(j).ready = j;
      if (SlotOf(i).ready == i) return &SlotOf(i).chunk;
    }
    return nullptr;
  }

  void Release(int i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      consumed_ = i + 1;
    }
    // One slot has come free: one helper may take the next chunk.
    room_.notify_one();
  }

  // Parses the true path alone from t to end, writing its decisions;
  // counts them in made.
  int Alone(int& t, int end, int& made) {
    while (t < end) {
      if (!alone_on_content_ || engine_.Position() != t) {
        engine_.StartAt(content_, count_, t);
        alone_on_content_ = true;
      }
      const Packed d = Pack(engine_.Decide());
      if (int r = writer_.Put(t, d); r != 0) return r;
      t += LengthOf(d);
      ++made;
    }
    return 0;
  }

  // Parses the true path alone from t in steps of plan_.probe bytes while
  // they are cheap: full-length matches of runs and periods, parsed faster
  // alone than the threads start. Stops after the first step that is not.
  int GoOnWhileCheap(int& t) {
    if (plan_.probe <= 0) return 0;
    while (t < count_) {
      const int from = t;
      int made = 0;
      const int end = static_cast<int>(
          std::min<long long>(static_cast<long long>(t) + plan_.probe, count_));
      if (int r = Alone(t, end, made); r != 0) return r;
      if (static_cast<long long>(made) * kCheapLength > t - from) return 0;
    }
    return 0;
  }

  // Follows the true path from t through the chunk, writing its decisions.
  int Stitch(const Chunk& chunk, int& t, int depth) {
    std::size_t i = 0;
    int pos = chunk.begin;
    int alone = 0;
    while (t < chunk.end) {
      while (pos < t) pos += LengthOf(chunk.decisions[i++]);
      if (pos == t) {
        // The paths have met: the rest of this chunk is the true path.
        for (; i < static_cast<std::size_t>(chunk.made); ++i) {
          if (int r = writer_.Put(pos, chunk.decisions[i]); r != 0) return r;
          pos += LengthOf(chunk.decisions[i]);
        }
        t = pos;
        return 0;
      }
      if (alone >= plan_.give_up && depth < kMaxDepth &&
          chunk.end - t >= 2 * kMaxMatch) {
        return Respeculate(t, chunk.end, depth + 1);
      }
      int made = 0;
      if (int r = Alone(t, t + 1, made); r != 0) return r;
      ++alone;
    }
    return 0;
  }

  // The size of the pieces that a span is parsed again in: about one per
  // slot, in phase.
  int PieceSize(int span) const {
    return std::max(
        kMaxMatch,
        InPhase((static_cast<long long>(span) + window_ - 1) / window_));
  }

  // The paths have not met for a while (a run or a period): [t, end) is
  // parsed again side by side in pieces that begin in the true path's
  // phase, and stitched.
  int Respeculate(int& t, int end, int depth) {
    const int span = end - t;
    const int size = PieceSize(span);
    const int n = (span + size - 1) / size;  // at most window_
    std::vector<Chunk>& pieces = pieces_[static_cast<std::size_t>(depth)];
    for (int k = 0; k < n; ++k) {
      Chunk& piece = pieces[static_cast<std::size_t>(k)];
      piece.begin = t + k * size;
      piece.end = std::min(piece.begin + size, end);
    }
    ParseSideBySide(respeculators_, content_, count_, pieces, n);
    for (int k = 0; k < n; ++k) {
      if (int r = Stitch(pieces[static_cast<std::size_t>(k)], t, depth);
          r != 0) {
        return r;
      }
    }
    return 0;
  }

  Engine& engine_;
  const std::uint8_t* content_;
  int count_;
  ParallelPlan plan_;
  int threads_;
  int window_;
  int chunk_;
  int total_;
  TokenWriter writer_;
  bool alone_on_content_ = false;

  std::mutex mutex_;
  std::condition_variable ready_;  // a chunk has been parsed
  std::condition_variable room_;   // a slot has come free, or stop
  int next_ = 0;                   // the next chunk to parse
  int consumed_ = 0;               // chunks stitched
  bool stop_ = false;
  std::vector<Slot> slots_;
  std::unique_ptr<Engine> own_;
  std::vector<std::unique_ptr<Engine>> parsers_;
  std::vector<std::thread> helpers_;

  std::vector<Chunk> pieces_[kMaxDepth + 1];
  std::vector<std::unique_ptr<Engine>> respeculators_;
};

int ParseAlone(Engine& engine, const std::uint8_t* content, int count) {
  TokenWriter writer(engine, content);
  engine.StartAt(content, count, 0);
  while (engine.Position() < count) {
    const int pos = engine.Position();
    if (int r = writer.Put(pos, Pack(engine.Decide())); r != 0) return r;
  }
  return writer.Flush();
}

}  // namespace

int UsableThreads() {
  static const int threads = [] {
    if (const char* env = std::getenv("RUVOLT_THREADS")) {
      char* end = nullptr;
      const long n = std::strtol(env, &end, 10);
      if (end != env && *end == '\0' && n > 0) {
        return static_cast<int>(std::min(n, 256L));
      }
    }
    return ThreadsFromSystem();
  }();
  return threads;
}

ParallelPlan PlanFor(int count) { return PlanFor(count, UsableThreads()); }

ParallelPlan PlanFor(int count, int threads) {
  ParallelPlan plan;
  if (threads <= 1 || count < kOneThreadBelow) return plan;
  // About one chunk per thread for a middling file, within the bounds.
  const int share = (count / threads + 255) / 256 * 256;
  plan.chunk = std::clamp(share, kMinChunk, kMaxChunk);
  plan.threads = std::min(threads, (count + plan.chunk - 1) / plan.chunk);
  plan.probe = kProbe;
  return plan;
}

int CompWriteAllParallel(Engine& engine, const std::uint8_t* bytes, int count,
                         const ParallelPlan& plan) {
  std::unique_ptr<ParallelParse> parse;
  try {
    parse = std::make_unique<ParallelParse>(engine, bytes, count, plan);
  } catch (const std::bad_alloc&) {
    // No room for the threads' state: the same stream on this thread.
  }
  const int r = parse ? parse->Run() : ParseAlone(engine, bytes, count);
  parse.reset();
  engine.EndContent();
  return r;
}

}  // namespace compress::internal
