// The parallel parse (the idea is told in parallel.h): batches of chunks
// parsed side by side, then stitched in order and written as CompOut
// writes them.
#include "compress/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "compress/engine.h"

namespace compress::internal {
namespace {

// A decision packed into 32 bits: length above, distance in the low twelve.
using Packed = std::uint32_t;
constexpr int kDistanceBits = 12;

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
struct Chunk {
  int begin = 0;
  int end = 0;
  std::vector<Packed> decisions;
};

void ParseChunk(Engine& engine, const std::uint8_t* content, int count,
                Chunk& chunk) {
  chunk.decisions.clear();
  engine.StartAt(content, count, chunk.begin);
  while (engine.Position() < chunk.end) {
    chunk.decisions.push_back(Pack(engine.Decide()));
  }
}

class ParallelParse {
 public:
  ParallelParse(Engine& engine, const std::uint8_t* content, int count,
                const ParallelPlan& plan)
      : engine_(engine),
        content_(content),
        count_(count),
        plan_(plan),
        writer_(engine, content) {
    const int threads = std::max(1, plan.threads);
    chunks_.resize(static_cast<std::size_t>(2 * threads));
    for (Chunk& chunk : chunks_) {
      chunk.decisions.reserve(static_cast<std::size_t>(plan.chunk) + 1);
    }
    for (int i = 0; i < threads; ++i) {
      parsers_.push_back(std::make_unique<Engine>());
    }
  }

  int Run() {
    int t = 0;  // the true path: the next position to decide
    while (t < count_) {
      const int batch = ParseBatch(t);
      if (int r = StitchBatch(batch, t); r != 0) return r;
    }
    return writer_.Flush();
  }

 private:
  // Parses the chunks from t on side by side; gives how many there are.
  int ParseBatch(int t) {
    int n = 0;
    for (Chunk& chunk : chunks_) {
      if (t >= count_) break;
      chunk.begin = t;
      chunk.end = static_cast<int>(
          std::min<long long>(static_cast<long long>(t) + plan_.chunk, count_));
      t = chunk.end;
      ++n;
    }
    std::atomic<int> next{0};
    auto work = [&](Engine& parser) {
      for (int i; (i = next.fetch_add(1)) < n;) {
        ParseChunk(parser, content_, count_,
                   chunks_[static_cast<std::size_t>(i)]);
      }
    };
    const int helpers = std::min(static_cast<int>(parsers_.size()), n) - 1;
    std::vector<std::thread> threads;
    for (int i = 0; i < helpers; ++i) {
      try {
        threads.emplace_back(
            work, std::ref(*parsers_[static_cast<std::size_t>(i + 1)]));
      } catch (const std::system_error&) {
        break;  // fewer threads take the same chunks
      }
    }
    work(*parsers_[0]);
    for (std::thread& thread : threads) thread.join();
    return n;
  }

  // Follows the true path through the batch from t, writing its decisions;
  // stops early, with t where the chunks ahead must be parsed again, after
  // give_up bytes parsed alone.
  int StitchBatch(int n, int& t) {
    int alone = 0;
    for (int j = 0; j < n; ++j) {
      const Chunk& chunk = chunks_[static_cast<std::size_t>(j)];
      std::size_t i = 0;
      int pos = chunk.begin;
      while (t < chunk.end) {
        while (pos < t) pos += LengthOf(chunk.decisions[i++]);
        if (pos == t) {
          // The paths have met: the rest of this chunk is the true path.
          for (; i < chunk.decisions.size(); ++i) {
            if (int r = writer_.Put(pos, chunk.decisions[i]); r != 0) return r;
            pos += LengthOf(chunk.decisions[i]);
          }
          t = pos;
          alone = 0;
          break;
        }
        if (alone >= plan_.give_up) return 0;
        if (!alone_on_content_ || engine_.Position() != t) {
          engine_.StartAt(content_, count_, t);
          alone_on_content_ = true;
        }
        const Packed d = Pack(engine_.Decide());
        if (int r = writer_.Put(t, d); r != 0) return r;
        t += LengthOf(d);
        alone += LengthOf(d);
      }
    }
    return 0;
  }

  Engine& engine_;
  const std::uint8_t* content_;
  int count_;
  ParallelPlan plan_;
  TokenWriter writer_;
  bool alone_on_content_ = false;
  std::vector<Chunk> chunks_;
  std::vector<std::unique_ptr<Engine>> parsers_;
};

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
  if (threads <= 1 || count < 2 * kMinChunk) return plan;
  // About one chunk per thread for a middling file, within the bounds.
  const int share = (count / threads + 255) / 256 * 256;
  plan.chunk = std::clamp(share, kMinChunk, kMaxChunk);
  plan.threads = std::min(threads, (count + plan.chunk - 1) / plan.chunk);
  return plan;
}

int CompWriteAllParallel(Engine& engine, const std::uint8_t* bytes, int count,
                         const ParallelPlan& plan) {
  int r;
  {
    ParallelParse parse(engine, bytes, count, plan);
    r = parse.Run();
  }
  engine.EndContent();
  return r;
}

}  // namespace compress::internal
