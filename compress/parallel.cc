// The parallel parse (the idea is told in parallel.h): chunks parsed side
// by side on helper threads, stitched in order on the calling thread and
// written as CompOut writes them.
#include "compress/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "compress/engine.h"

namespace compress::internal {
namespace {

// A decision packed into 32 bits: length above, distance in the low twelve.
using Packed = std::uint32_t;
constexpr int kDistanceBits = Engine::kDecisionShift;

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

// Writes the match token of d at out; gives its end.
std::uint8_t* PutMatch(std::uint8_t* out, Packed d) {
  const int lm1 = LengthOf(d) - 1;
  if (lm1 > 14) *out++ = static_cast<std::uint8_t>(0xF0 | (lm1 >> 4));
  // The match word is stored high byte first.
  const int word = ((lm1 & 0x0F) << 12) | DistanceOf(d);
  *out++ = static_cast<std::uint8_t>(word >> 8);
  *out++ = static_cast<std::uint8_t>(word);
  return out;
}

// Writes decisions as CompOut does: literals gathered into runs of 32 from
// the end of the last match, a match with the shorter run before it.
class TokenWriter {
 public:
  TokenWriter(Engine& engine, const std::uint8_t* content)
      : engine_(engine), content_(content) {}

  int Put(int pos, Packed d) {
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
    n = static_cast<int>(PutMatch(que_ + n, d) - que_);
    qpos_ = 0;
    return engine_.Send(que_, n);
  }

  // n literals from pos on, 32 at a time.
  int Literals(int pos, int n) {
    while (n > 0) {
      const int take = std::min(n, 32 - qpos_);
      std::memcpy(que_ + 1 + qpos_, content_ + pos,
                  static_cast<std::size_t>(take));
      qpos_ += take;
      pos += take;
      n -= take;
      if (qpos_ < 32) return 0;
      que_[0] = 31;
      qpos_ = 0;
      if (int r = engine_.Send(que_, 33); r != 0) return r;
    }
    return 0;
  }

  int Pending() const { return qpos_; }
  // The pending literals are in a token sent as it is.
  void Drop() { qpos_ = 0; }
  // The n literals before `end` are pending, as after a chunk's tokens.
  void Hold(int end, int n) {
    std::memcpy(que_ + 1, content_ + end - n, static_cast<std::size_t>(n));
    qpos_ = n;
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

// One chunk, or one piece of a chunk parsed again: [begin, end), and its
// own parse from begin until it has passed end, at most one decision per
// byte, into room that the parse holds.
// Aligned to a cache line: the threads that fill neighbouring chunks must
// not share one.
struct alignas(64) Chunk {
  int begin = 0;
  int end = 0;
  int made = 0;  // decisions made
  Packed* decisions = nullptr;
  // The chunk's own path written as tokens, as TokenWriter writes them from
  // no pending literals at begin: their bytes end to end and each one's
  // length, then the literals left pending at `reached`, the end of the
  // last decision. tokens < 0: not written (no room for them, or a piece).
  std::uint8_t* token_bytes = nullptr;
  std::uint8_t* token_lengths = nullptr;
  int tokens = -1;
  int pending = 0;
  int reached = 0;
};

// Room for the tokens of a chunk of `size` bytes. A token that ends inside
// the chunk writes at most 33 bytes for 32 of it (a full literal run; a
// match token writes fewer than it covers), and covers at least 3 bytes;
// only the last may reach past the end, with at most 3 bytes more.
long long TokenBytesRoom(int size) { return size + size / 32 + 4; }
long long TokenCountRoom(int size) { return size / 3 + 2; }

// Writes a chunk's decisions as tokens on the thread that made them, in
// steps as they are made.
class ChunkWriter {
 public:
  ChunkWriter(const std::uint8_t* content, Chunk& chunk)
      : content_(content), chunk_(chunk), pos_(chunk.begin) {}

  // Writes the decisions from the last step's end to those made so far.
  void Step() {
    const Packed* decisions = chunk_.decisions;
    std::uint8_t* out = chunk_.token_bytes + size_;
    std::uint8_t* lengths = chunk_.token_lengths;
    for (; done_ < chunk_.made; ++done_) {
      const Packed d = decisions[done_];
      if (DistanceOf(d) == 0) {
        ++pos_;
        if (++pending_ < 32) continue;
        *out = 31;
        std::memcpy(out + 1, content_ + pos_ - 32, 32);
        out += 33;
        lengths[tokens_++] = 33;
        pending_ = 0;
        continue;
      }
      std::uint8_t* const start = out;
      if (pending_ > 0) {
        *out++ = static_cast<std::uint8_t>(pending_ - 1);
        std::memcpy(out, content_ + pos_ - pending_,
                    static_cast<std::size_t>(pending_));
        out += pending_;
        pending_ = 0;
      }
      out = PutMatch(out, d);
      lengths[tokens_++] = static_cast<std::uint8_t>(out - start);
      pos_ += LengthOf(d);
    }
    size_ = out - chunk_.token_bytes;
  }

  // Once every decision is written.
  void Finish() {
    assert(size_ <= TokenBytesRoom(chunk_.end - chunk_.begin));
    assert(tokens_ <= TokenCountRoom(chunk_.end - chunk_.begin));
    chunk_.tokens = tokens_;
    chunk_.pending = pending_;
    chunk_.reached = pos_;
  }

 private:
  const std::uint8_t* content_;
  Chunk& chunk_;
  int pos_;
  int done_ = 0;
  int pending_ = 0;
  int tokens_ = 0;
  std::ptrdiff_t size_ = 0;
};

// How a chunk's own writing stands before one of its decisions.
struct Written {
  int tokens = 0;   // sent
  int bytes = 0;    // in those tokens
  int pending = 0;  // literals
};

Written WrittenBefore(const Chunk& chunk, int decision) {
  Written w;
  for (int k = 0; k < decision; ++k) {
    const Packed d = chunk.decisions[k];
    if (DistanceOf(d) == 0) {
      if (++w.pending < 32) continue;
      w.bytes += 33;
    } else {
      w.bytes +=
          (w.pending > 0 ? w.pending + 1 : 0) + (LengthOf(d) > 15 ? 3 : 2);
    }
    ++w.tokens;
    w.pending = 0;
  }
  return w;
}

void ParseChunk(Engine& engine, const std::uint8_t* content, int count,
                Chunk& chunk) {
  engine.StartAt(content, count, chunk.begin);
  chunk.made = engine.DecideUntil(chunk.end, chunk.decisions);
}

// Room for n decisions; left uninitialised, so that only what the parse
// writes costs memory.
std::unique_ptr<Packed[]> DecisionRoom(long long n) {
  return std::unique_ptr<Packed[]>(new Packed[static_cast<std::size_t>(n)]);
}

std::unique_ptr<std::uint8_t[]> ByteRoom(long long n) {
  return std::unique_ptr<std::uint8_t[]>(
      new std::uint8_t[static_cast<std::size_t>(n)]);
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

// Threads started by one that starts nothing else, on another CPU than
// the caller's: the caller pays for starting that one however many there
// are. Their stacks are small (the
// parse keeps its state on the heap), so that they come from and go back
// to the C library's cache of stacks rather than being mapped and unmapped
// each time. Every signal is blocked in them.
class ThreadGroup {
 public:
  // Room for up to n threads.
  explicit ThreadGroup(int n) : workers_(static_cast<std::size_t>(n)) {}
  ~ThreadGroup() { Join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  int Size() const { return static_cast<int>(workers_.size()); }

  // Runs work(k) for k below n (at most Size()), each on a thread of its
  // own; fewer when the system starts no more. Until Join, work must live.
  template <typename Work>
  void Start(int n, Work& work) {
    context_ = &work;
    call_ = [](void* context, int k) { (*static_cast<Work*>(context))(k); };
    count_ = std::min(n, Size());
    if (count_ <= 0) return;
    const SignalsBlocked blocked;
    starter_.started = Launch(starter_.id, StartAll, this, AwayFromHere());
  }

  // Waits for the threads started.
  void Join() {
    if (!starter_.started) return;
    pthread_join(starter_.id, nullptr);
    starter_.started = false;
    // Once the starter is joined, what it started is known.
    for (Worker& worker : workers_) {
      if (worker.started) pthread_join(worker.id, nullptr);
      worker.started = false;
    }
  }

 private:
  static constexpr std::size_t kStack = 512 * 1024;

  struct Worker {
    ThreadGroup* group = nullptr;
    int index = 0;
    pthread_t id{};
    bool started = false;
  };

  // Starts run(arg) on a thread, on one of `cpus` when given.
  static bool Launch(pthread_t& id, void* (*run)(void*), void* arg,
                     const cpu_set_t* cpus = nullptr) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(
        &attr, std::max(kStack, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
    if (cpus != nullptr) pthread_attr_setaffinity_np(&attr, sizeof *cpus, cpus);
    const bool started = pthread_create(&id, &attr, run, arg) == 0;
    pthread_attr_destroy(&attr);
    return started;
  }

  // The CPUs of the calling thread but the one it runs on, for the starter:
  // a new thread tends to be put on its parent's CPU, where it would wait
  // for the stitching thread's time slice to end before starting any
  // helper. Saves the whole set for the starter to take back. None when
  // there is no other CPU.
  const cpu_set_t* AwayFromHere() {
    if (!OtherCpus(cpus_, away_)) return nullptr;
    restore_ = true;
    return &away_;
  }

  static void* StartAll(void* arg) {
    ThreadGroup& group = *static_cast<ThreadGroup*>(arg);
    // The helpers may run anywhere the caller may.
    if (group.restore_) {
      pthread_setaffinity_np(pthread_self(), sizeof group.cpus_, &group.cpus_);
    }
    for (int k = 0; k < group.count_; ++k) {
      Worker& worker = group.workers_[static_cast<std::size_t>(k)];
      worker.group = &group;
      worker.index = k;
      worker.started = Launch(worker.id, Run, &worker);
      if (!worker.started) break;
    }
    return nullptr;
  }

  static void* Run(void* arg) {
    const Worker& worker = *static_cast<Worker*>(arg);
    worker.group->call_(worker.group->context_, worker.index);
    return nullptr;
  }

  Worker starter_;
  std::vector<Worker> workers_;
  cpu_set_t cpus_{};
  cpu_set_t away_{};
  bool restore_ = false;
  void* context_ = nullptr;
  void (*call_)(void*, int) = nullptr;
  int count_ = 0;
};

using Clock = std::chrono::steady_clock;

// Whether `bytes` parsed alone since `since` went at kCheapSpeed or more.
bool Cheap(long long bytes, Clock::time_point since) {
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      Clock::now() - since);
  return bytes * 1000 >= took.count() * kCheapSpeed;
}

// Rounds up to a multiple of the longest match, so that chunks started on
// the true path inside a run or period share its phase.
int InPhase(long long n) {
  return static_cast<int>((n + kMaxMatch - 1) / kMaxMatch * kMaxMatch);
}

// Parses chunks [0, n) side by side on up to parsers.size() threads, the
// calling one and those of `group` (at least one fewer than parsers).
void ParseSideBySide(std::vector<std::unique_ptr<Engine>>& parsers,
                     ThreadGroup& group, const std::uint8_t* content, int count,
                     Chunk* chunks, int n) {
  std::atomic<int> next{0};
  auto work = [&](Engine& parser) {
    for (int i; (i = next.fetch_add(1)) < n;) {
      ParseChunk(parser, content, count, chunks[i]);
    }
  };
  auto helper = [&](int k) { work(*parsers[static_cast<std::size_t>(k + 1)]); };
  group.Start(std::min(static_cast<int>(parsers.size()), n) - 1, helper);
  work(*parsers[0]);
  group.Join();
}

// The chunks lie at fixed places, at multiples of the plan's chunk size.
// Helper threads parse them in order, at most `window_` ahead of the chunk
// being stitched, into a ring of that many slots; the calling thread
// stitches them in order, so that writing the stream overlaps the parse.
// It never waits: until a chunk is parsed it goes on alone on the true
// path, or, where that is dear, parses a chunk that no helper has taken.
//
// Nothing is allocated until it is needed: the threads' state when they
// start, the state for parsing again in pieces when a chunk first needs
// it. Where either cannot be had the parse goes on alone from where it
// stands; the decisions do not depend on the path, so the stream is the
// same.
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
        writer_(engine, content) {}

  ~ParallelParse() {
    if (!helpers_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    helpers_->Join();
  }

  ParallelParse(const ParallelParse&) = delete;
  ParallelParse& operator=(const ParallelParse&) = delete;

  int Run() {
    int t = 0;  // the true path: the next position to decide
    if (int r = GoOnWhileCheap(t); r != 0) return r;
    if (t < count_) {
      const int k = static_cast<int>(t / chunk_);
      int made = 0;
      if (!StartHelpers(k + 1)) {
        // No room for the threads: the rest on this thread.
        if (int r = Alone(t, count_, made); r != 0) return r;
        return writer_.Flush();
      }
      // The rest of t's chunk is the true path, parsed here while the
      // helpers start on the chunks after it.
      const long long end = (static_cast<long long>(k) + 1) * chunk_;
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
    // The chunk whose decisions the slot holds, complete; read without the
    // lock by the stitching thread.
    std::atomic<int> ready{-1};
    int parsing = -1;  // the chunk being parsed into it
  };
  // Bytes parsed alone between two looks at whether a chunk is ready.
  static constexpr int kAloneStep = 4096;
  // Bytes a helper parses between two looks at whether the true path has
  // passed its chunk.
  static constexpr int kLookStep = 16384;
  // Decisions made alone at a time, between their writing.
  static constexpr int kBatch = 4096;
  // How often a chunk may be parsed again from the true path, each time in
  // smaller pieces.
  static constexpr int kMaxDepth = 3;

  Slot& SlotOf(int i) { return slots_[static_cast<std::size_t>(i % window_)]; }

  // Allocates the threads' state and starts the helpers on the chunks from
  // `first` on; false when there is no room for it.
  bool StartHelpers(int first) {
    if ((plan_.fail & kFailThreadState) != 0) return false;
    const int helpers = std::min(threads_ - 1, total_ - first);
    try {
      decisions_ = DecisionRoom(static_cast<long long>(window_) * chunk_);
      slots_ = std::vector<Slot>(static_cast<std::size_t>(window_));
      own_ = std::make_unique<Engine>();
      helpers_ = std::make_unique<ThreadGroup>(helpers);
    } catch (const std::bad_alloc&) {
      helpers_.reset();
      own_.reset();
      slots_.clear();
      decisions_.reset();
      return false;
    }
    for (int k = 0; k < window_; ++k) {
      slots_[static_cast<std::size_t>(k)].chunk.decisions =
          decisions_.get() + static_cast<std::ptrdiff_t>(k) * chunk_;
    }
    TokenRoom();
    next_ = consumed_ = first;
    helper_count_ = helpers;
    helpers_->Start(helpers, help_);
    return true;
  }

  // Room for the slots' tokens, left uninitialised as the decisions are;
  // without it their decisions are written one by one.
  void TokenRoom() {
    if ((plan_.fail & kFailTokenRoom) != 0) return;
    const long long bytes = TokenBytesRoom(chunk_);
    const long long lengths = TokenCountRoom(chunk_);
    try {
      token_bytes_ = ByteRoom(window_ * bytes);
      token_lengths_ = ByteRoom(window_ * lengths);
    } catch (const std::bad_alloc&) {
      token_bytes_.reset();
      return;
    }
    for (int k = 0; k < window_; ++k) {
      Chunk& chunk = slots_[static_cast<std::size_t>(k)].chunk;
      chunk.token_bytes = token_bytes_.get() + k * bytes;
      chunk.token_lengths = token_lengths_.get() + k * lengths;
    }
  }

  // Parses chunk i into its slot, and writes it as tokens where there is
  // room for them. A helper gives up on it once the true path has passed
  // it alone (runs and periods): the rest is of no use.
  void ParseInto(Engine& parser, int i, bool helper) {
    Chunk& chunk = SlotOf(i).chunk;
    const long long begin = static_cast<long long>(i) * chunk_;
    chunk.begin = static_cast<int>(begin);
    chunk.end = static_cast<int>(std::min<long long>(begin + chunk_, count_));
    parser.StartAt(content_, count_, chunk.begin);
    chunk.made = 0;
    chunk.tokens = -1;
    const bool write = chunk.token_bytes != nullptr;
    ChunkWriter writer(content_, chunk);
    while (parser.Position() < chunk.end) {
      const long long to =
          helper ? std::min<long long>(chunk.end,
                                       1LL * parser.Position() + kLookStep)
                 : chunk.end;
      chunk.made += parser.DecideUntil(static_cast<int>(to),
                                       chunk.decisions + chunk.made);
      if (helper && passed_.load(std::memory_order_relaxed) > i) return;
      if (write) writer.Step();
    }
    if (write) writer.Finish();
  }

  // Whether a chunk may be taken: there is one, its slot has been
  // stitched, and no parse of the chunk before it in that slot (one that
  // the true path passed alone) still writes there. Under the lock.
  bool Takeable() {
    return next_ < total_ && next_ < consumed_ + window_ &&
           SlotOf(next_).parsing < 0;
  }

  int Take() {
    const int i = next_++;
    SlotOf(i).parsing = i;
    return i;
  }

  void Done(int i) {
    Slot& slot = SlotOf(i);
    slot.parsing = -1;
    slot.ready.store(i, std::memory_order_release);
  }

  // A helper's life: its own parser, then chunks in order while there is
  // room for them.
  void Help() {
    std::unique_ptr<Engine> parser;
    if ((plan_.fail & kFailHelperParsers) == 0) {
      parser.reset(new (std::nothrow) Engine);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    if (!parser) return;  // the stitching thread parses what none takes
    for (;;) {
      room_.wait(lock, [&] { return stop_ || Takeable(); });
      if (stop_) return;
      const int i = Take();
      lock.unlock();
      ParseInto(*parser, i, true);
      lock.lock();
      Done(i);
    }
  }

  // Follows the true path from t through chunk i. Until a helper has
  // parsed the chunk, the path goes on alone (or this thread parses a
  // chunk that no helper has taken): it never waits.
  int FollowChunk(int i, int& t) {
    const int end = static_cast<int>(
        std::min<long long>((static_cast<long long>(i) + 1) * chunk_, count_));
    while (t < end) {
      if (const Chunk* chunk = Ready(i)) return Stitch(*chunk, t, 0);
      const int from = t;
      const Clock::time_point start = Clock::now();
      int made = 0;
      const long long step = std::min<long long>(end, 1LL * t + kAloneStep);
      if (int r = Alone(t, static_cast<int>(step), made); r != 0) {
        return r;
      }
      alone_cheap_ = Cheap(t - from, start);
    }
    return 0;
  }

  // Chunk i once parsed. Else, unless going on alone is cheap (long runs),
  // parses a chunk that no helper has taken, once every helper is at work
  // (until then a new one would take it); gives none.
  const Chunk* Ready(int i) {
    Slot& slot = SlotOf(i);
    if (slot.ready.load(std::memory_order_acquire) == i) return &slot.chunk;
    if (alone_cheap_) return nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (arrived_ < helper_count_ || !Takeable()) return nullptr;
      const int j = Take();
      lock.unlock();
      ParseInto(*own_, j, false);
      lock.lock();
      Done(j);
    }
    // A helper may wait for that slot.
    room_.notify_one();
    return slot.ready.load(std::memory_order_acquire) == i ? &slot.chunk
                                                           : nullptr;
  }

  // Chunk i is behind the true path: its slot may take the chunk window_
  // after it (once any parse still writing there is done), and a chunk
  // that no helper has taken is not parsed at all.
  void Release(int i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      consumed_ = i + 1;
      if (next_ <= i) next_ = i + 1;
    }
    passed_.store(i + 1, std::memory_order_relaxed);
    room_.notify_one();
  }

  // Parses the true path alone from t to end, writing its decisions;
  // counts them in made.
  int Alone(int& t, int end, int& made) {
    Packed batch[kBatch];
    while (t < end) {
      if (!alone_on_content_ || engine_.Position() != t) {
        engine_.StartAt(content_, count_, t);
        alone_on_content_ = true;
      }
      const int n = engine_.DecideUntil(
          static_cast<int>(std::min<long long>(end, 1LL * t + kBatch)), batch);
      for (int k = 0; k < n; ++k) {
        if (int r = writer_.Put(t, batch[k]); r != 0) return r;
        t += LengthOf(batch[k]);
      }
      made += n;
    }
    return 0;
  }

  // Parses the true path alone from t in steps of plan_.probe bytes while
  // they are cheap (long runs), parsed faster alone than the threads
  // start. A step that is not is followed by shorter ones, and the threads
  // start after three in a row that are not: where a run begins, the step
  // that drops the history before it is dear, and a run after a few bytes
  // of other content is still parsed alone.
  int GoOnWhileCheap(int& t) {
    if (plan_.probe <= 0) return 0;
    int dear = 0;  // steps in a row that were not cheap
    while (t < count_) {
      const int from = t;
      const Clock::time_point start = Clock::now();
      int made = 0;
      const int step = dear == 0 ? plan_.probe : std::max(1, plan_.probe / 4);
      const int end = static_cast<int>(
          std::min<long long>(static_cast<long long>(t) + step, count_));
      if (int r = Alone(t, end, made); r != 0) return r;
      dear = Cheap(t - from, start) ? 0 : dear + 1;
      if (dear == 3) return 0;
    }
    return 0;
  }

  // Follows the true path from t through the chunk, writing its decisions.
  int Stitch(const Chunk& chunk, int& t, int depth) {
    std::size_t i = 0;
    int pos = chunk.begin;
    int alone = 0;
    int stride = 0;  // bytes gone alone beyond pos before the next look
    while (t < chunk.end) {
      while (pos < t) pos += LengthOf(chunk.decisions[i++]);
      if (pos == t) {
        // The paths have met: the rest of this chunk is the true path.
        if (chunk.tokens >= 0) return Replay(chunk, static_cast<int>(i), t);
        for (; i < static_cast<std::size_t>(chunk.made); ++i) {
          if (int r = writer_.Put(pos, chunk.decisions[i]); r != 0) return r;
          pos += LengthOf(chunk.decisions[i]);
        }
        t = pos;
        return 0;
      }
      if (alone >= plan_.give_up && depth < kMaxDepth &&
          chunk.end - t >= 2 * kMaxMatch && RoomForPieces()) {
        return Respeculate(t, chunk.end, depth + 1);
      }
      // The paths can meet no sooner than at the chunk parse's next token.
      // Once met they go on together, so a later look finds it too: the
      // longer they have not met, the further the true path goes alone
      // between looks (in runs and periods they never do).
      const long long to = std::min<long long>(
          chunk.end,
          std::max<long long>(pos, static_cast<long long>(t) + stride));
      if (int r = Alone(t, static_cast<int>(to), alone); r != 0) return r;
      stride = std::min(kAloneStep, 2 * stride + 16);
    }
    return 0;
  }

  // The paths have met at the chunk's decision i, at t: the rest of the
  // chunk is the true path, and its tokens are the true path's once the
  // two writers agree. They differ only in the literals pending, and agree
  // at once where those are as many; else not before the next match (in
  // between both count the same literals, 32 at a time, out of step), and
  // from its token on.
  int Replay(const Chunk& chunk, int i, int& t) {
    const Written own = WrittenBefore(chunk, i);
    int k = own.tokens;
    int bytes = own.bytes;
    if (writer_.Pending() == own.pending) {
      writer_.Drop();
    } else {
      int j = i;
      while (j < chunk.made && DistanceOf(chunk.decisions[j]) == 0) ++j;
      const int literals = j - i;
      if (int r = writer_.Literals(t, literals); r != 0) return r;
      t += literals;
      if (j == chunk.made) return 0;
      if (int r = writer_.Put(t, chunk.decisions[j]); r != 0) return r;
      t += LengthOf(chunk.decisions[j]);
      const int passed = (own.pending + literals) / 32 + 1;
      for (const int to = k + passed; k < to; ++k) {
        bytes += chunk.token_lengths[k];
      }
    }
    const std::uint8_t* at = chunk.token_bytes + bytes;
    for (; k < chunk.tokens; ++k) {
      const int n = chunk.token_lengths[k];
      if (int r = engine_.Send(at, n); r != 0) return r;
      at += n;
    }
    writer_.Hold(chunk.reached, chunk.pending);
    t = chunk.reached;
    return 0;
  }

  // The size of the pieces that a span is parsed again in: about one per
  // slot, in phase.
  int PieceSize(int span) const {
    return std::max(
        kMaxMatch,
        InPhase((static_cast<long long>(span) + window_ - 1) / window_));
  }

  // The state for parsing again in pieces, allocated when first needed;
  // false when there is no room for it.
  bool RoomForPieces() {
    if (pieces_tried_) return pieces_ != nullptr;
    pieces_tried_ = true;
    if ((plan_.fail & kFailPieces) != 0) return false;
    // A piece is no larger than those of a whole chunk.
    const int room = PieceSize(chunk_);
    const int n = kMaxDepth * window_;
    try {
      piece_decisions_ = DecisionRoom(static_cast<long long>(n) * room);
      for (int k = 0; k < threads_; ++k) {
        respeculators_.push_back(std::make_unique<Engine>());
      }
      piece_threads_ = std::make_unique<ThreadGroup>(threads_ - 1);
      pieces_ = std::make_unique<Chunk[]>(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      pieces_.reset();
      piece_threads_.reset();
      respeculators_.clear();
      piece_decisions_.reset();
      return false;
    }
    for (int k = 0; k < n; ++k) {
      pieces_[static_cast<std::size_t>(k)].decisions =
          piece_decisions_.get() + static_cast<std::ptrdiff_t>(k) * room;
    }
    return true;
  }

  // The paths have not met for a while (a run or a period): [t, end) is
  // parsed again side by side in pieces that begin in the true path's
  // phase, and stitched.
  int Respeculate(int& t, int end, int depth) {
    const int span = end - t;
    const int size = PieceSize(span);
    const int n = (span + size - 1) / size;  // at most window_
    Chunk* pieces = &pieces_[static_cast<std::size_t>((depth - 1) * window_)];
    for (int k = 0; k < n; ++k) {
      pieces[k].begin = t + k * size;
      pieces[k].end = std::min(pieces[k].begin + size, end);
    }
    ParseSideBySide(respeculators_, *piece_threads_, content_, count_, pieces,
                    n);
    for (int k = 0; k < n; ++k) {
      if (int r = Stitch(pieces[k], t, depth); r != 0) return r;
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
  // The last step taken alone was cheap.
  bool alone_cheap_ = false;

  std::mutex mutex_;
  std::condition_variable room_;  // a slot has come free, or stop
  int next_ = 0;                  // the next chunk to parse
  int consumed_ = 0;              // chunks stitched
  std::atomic<int> passed_{0};    // the same, read by helpers as they parse
  int helper_count_ = 0;          // helpers asked for
  int arrived_ = 0;               // helpers that have begun
  bool stop_ = false;
  std::unique_ptr<Packed[]> decisions_;
  std::unique_ptr<std::uint8_t[]> token_bytes_;
  std::unique_ptr<std::uint8_t[]> token_lengths_;
  std::vector<Slot> slots_;
  std::unique_ptr<Engine> own_;
  struct HelpAll {
    ParallelParse* parse;
    void operator()(int) const { parse->Help(); }
  } help_{this};
  std::unique_ptr<ThreadGroup> helpers_;

  bool pieces_tried_ = false;
  std::unique_ptr<Packed[]> piece_decisions_;
  std::unique_ptr<Chunk[]> pieces_;
  std::vector<std::unique_ptr<Engine>> respeculators_;
  std::unique_ptr<ThreadGroup> piece_threads_;
};

}  // namespace

bool OtherCpus(cpu_set_t& mine, cpu_set_t& others) {
  if (pthread_getaffinity_np(pthread_self(), sizeof mine, &mine) != 0) {
    return false;
  }
  const int here = sched_getcpu();
  if (here < 0 || !CPU_ISSET(static_cast<std::size_t>(here), &mine) ||
      CPU_COUNT(&mine) < 2) {
    return false;
  }
  others = mine;
  CPU_CLR(static_cast<std::size_t>(here), &others);
  return true;
}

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
  // About kChunksPerThread chunks per thread for a middling file, within
  // the bounds: the calling thread parses the first chunk alone, and a
  // chunk that a helper is slow with holds the stitching back, so smaller
  // chunks waste less of the other threads' time.
  const int share = (count / (threads * kChunksPerThread) + 255) / 256 * 256;
  plan.chunk = std::clamp(share, kMinChunk, kMaxChunk);
  plan.threads = std::min(threads, (count + plan.chunk - 1) / plan.chunk);
  plan.probe = kProbe;
  return plan;
}

int CompWriteAllParallel(Engine& engine, const std::uint8_t* bytes, int count,
                         const ParallelPlan& plan) {
  int r = 0;
  {
    ParallelParse parse(engine, bytes, count, plan);
    r = parse.Run();
  }  // the helpers have stopped
  engine.EndContent();
  return r;
}

}  // namespace compress::internal
