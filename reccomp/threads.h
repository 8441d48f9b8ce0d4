// Threads of ruvolt's own beside the main one.
#ifndef RECCOMP_THREADS_H_
#define RECCOMP_THREADS_H_

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "compress/parallel.h"

namespace reccomp {

// Starts up to `count` more threads running `body`, each with every signal
// blocked, so that a signal reaches the main thread alone, as in a process
// of one thread. Fewer start when the system has no more to give.
template <typename Body>
void StartQuietThreads(std::vector<std::thread>& threads, int count,
                       const Body& body) {
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  try {
    for (int i = 0; i < count; ++i) threads.emplace_back(body);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// As StartQuietThreads, for threads that must begin at once beside the
// caller: each is kept off the caller's CPU for its life. A new thread
// tends to be put on its parent's CPU, where it either waits for the
// parent to sleep or puts the parent off for milliseconds.
template <typename Body>
void StartQuietThreadsElsewhere(std::vector<std::thread>& threads, int count,
                                const Body& body) {
  cpu_set_t mine;
  cpu_set_t others;
  std::shared_ptr<std::atomic<bool>> moved;
  try {
    if (compress::internal::OtherCpus(mine, others))
      moved = std::make_shared<std::atomic<bool>>(false);
  } catch (const std::bad_alloc&) {
  }
  if (!moved) {
    StartQuietThreads(threads, count, body);
    return;
  }
  // Each waits until it has been moved: a thread that has ended can no
  // longer be told apart from its caller.
  const std::size_t first = threads.size();
  StartQuietThreads(threads, count, [moved, body] {
    moved->wait(false, std::memory_order_acquire);
    body();
  });
  for (std::size_t i = first; i < threads.size(); ++i) {
    pthread_setaffinity_np(threads[i].native_handle(), sizeof others, &others);
  }
  moved->store(true, std::memory_order_release);
  moved->notify_all();
}

}  // namespace reccomp

#endif  // RECCOMP_THREADS_H_
