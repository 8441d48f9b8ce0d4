// Faulting a block in ahead of its use, on threads of its own.
#include "reccomp/populate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "reccomp/threads.h"

namespace reccomp {

namespace {

// Faults [from, to) in for writing; false when the kernel refuses it.
bool FaultIn(std::uintptr_t from, std::uintptr_t to) {
#ifdef MADV_POPULATE_WRITE
  const int saved = errno;
  const bool done = madvise(reinterpret_cast<void*>(from), to - from,
                            MADV_POPULATE_WRITE) == 0;
  errno = saved;
  return done;
#else
  (void)from;
  (void)to;
  return false;
#endif
}

std::uintptr_t Down(std::uintptr_t at, std::uintptr_t multiple) {
  return at & ~(multiple - 1);
}

}  // namespace

void PopulateNow(std::uint8_t* at, std::size_t bytes, int threads) {
  if (bytes == 0) return;
  // madvise takes whole pages from the one that holds the first byte.
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = Down(reinterpret_cast<std::uintptr_t>(at), page);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(at) + bytes;
  const std::uintptr_t first = Down(begin, kFaultGrain);
  const auto parts =
      static_cast<int>((end - first + kFaultGrain - 1) / kFaultGrain);
  std::atomic<int> next{0};
  std::atomic<bool> refused{false};
  // Each thread takes the next part until none is left: one that starts
  // late takes fewer.
  auto work = [&] {
    for (int k; !refused.load(std::memory_order_relaxed) &&
                (k = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
      const std::uintptr_t from =
          first + static_cast<std::uintptr_t>(k) * kFaultGrain;
      if (!FaultIn(std::max(begin, from), std::min(end, from + kFaultGrain))) {
        refused.store(true, std::memory_order_relaxed);
      }
    }
  };
  // The helpers begin once all have started: starting a thread maps its
  // stack, which waits for every fault-in under way.
  std::atomic<bool> go{false};
  auto gated = [&] {
    go.wait(false, std::memory_order_acquire);
    work();
  };
  std::vector<std::thread> helpers;
  StartQuietThreadsElsewhere(helpers, std::min(threads, parts) - 1, gated);
  go.store(true, std::memory_order_release);
  go.notify_all();
  work();
  for (std::thread& helper : helpers) helper.join();
}

Populator::Populator(std::uint8_t* area, std::size_t bytes,
                     const std::atomic<int>& written)
    : area_(area), bytes_(bytes), written_(written) {
  StartQuietThreadsElsewhere(thread_, 1, [this] { Run(); });
}

Populator::~Populator() {
  Stop();
  for (std::thread& t : thread_) t.join();
}

void Populator::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
}

bool Populator::Stopped() {
  const std::lock_guard lock(mutex_);
  return stop_;
}

bool Populator::Rest() {
  // The writer is at least kAhead - kFaultGrain short of what is faulted
  // in, and writes far less than that in a rest.
  constexpr auto kRest = std::chrono::microseconds(250);
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, kRest, [this] { return stop_; });
}

void Populator::Run() {
  const auto begin = reinterpret_cast<std::uintptr_t>(area_);
  std::size_t done = 0;
  while (done < bytes_ && !Stopped()) {
    const auto written =
        static_cast<std::size_t>(written_.load(std::memory_order_relaxed));
    const std::size_t wanted = std::min(bytes_, written + kAhead);
    if (done + kFaultGrain <= wanted || wanted == bytes_) {
      const std::size_t to = std::min(bytes_, done + kFaultGrain);
      if (!FaultIn(begin + done, begin + to)) return;
      done = to;
    } else if (!Rest()) {
      return;
    }
  }
}

}  // namespace reccomp
