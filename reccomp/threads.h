// Threads of ruvolt's own beside the main one.
#ifndef RECCOMP_THREADS_H_
#define RECCOMP_THREADS_H_

#include <pthread.h>
#include <signal.h>

#include <new>
#include <system_error>
#include <thread>
#include <vector>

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

}  // namespace reccomp

#endif  // RECCOMP_THREADS_H_
