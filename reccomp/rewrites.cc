// Several rewrites at once, their messages in order.
#include "reccomp/rewrites.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "reccomp/threads.h"

namespace reccomp {

bool Rewrites::Take(int index, const char* path, int fd, PreparedFile& prepared,
                    Turn turn) {
  if (turn == Turn::kRewrite && !StartThreads()) return false;
  if (turns_.empty()) {
    if (turn != Turn::kRewrite) {
      // Nothing before it is pending: its message is due now.
      ReportTurn(path, turn);
      close(fd);
      return true;
    }
    Defer();
  }
  // A bounded number pending: the oldest is finished first.
  while (turns_.size() >= static_cast<std::size_t>(
                              kPerThread * static_cast<int>(threads_.size()))) {
    PrintFront();
  }
  auto job =
      std::make_unique<Job>(Job{index, path, fd, std::move(prepared), turn});
  if (turn == Turn::kRewrite) {
    std::lock_guard lock(mutex_);
    queue_.push_back(job.get());
    work_.notify_one();
  } else {
    job->prepared.reset();
    job->done = true;
  }
  turns_.push_back(std::move(job));
  return true;
}

void Rewrites::PrintFinished() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (turns_.empty() || !turns_.front()->done) break;
    }
    PrintFront();
  }
  if (!turns_.empty() && SignalWaiting()) Finish();
}

void Rewrites::Finish() {
  while (!turns_.empty()) PrintFront();
}

bool Rewrites::Release() {
  Finish();
  wanted_ = 0;
  if (threads_.empty()) return false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  return true;
}

// The front turn, once done: its message, flushed, as a rewrite of one file
// at a time flushes it. The last one pending lets a signal through.
void Rewrites::PrintFront() {
  Job& job = *turns_.front();
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return job.done; });
  }
  if (job.turn == Turn::kRewrite) {
    ReportRewrite(job.path, *job.prepared, job.result);
  } else {
    ReportTurn(job.path, job.turn);
  }
  std::fflush(stdout);
  close(job.fd);
  turns_.pop_front();
  if (turns_.empty()) Undefer();
}

// The threads start with the first rewrite, with every signal blocked: the
// main thread alone takes them, once the rewrites under way are done.
bool Rewrites::StartThreads() {
  if (!threads_.empty()) return true;
  if (wanted_ == 0) return false;
  StartQuietThreads(threads_, wanted_, [this] { Work(); });
  wanted_ = 0;
  return !threads_.empty();
}

void Rewrites::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job* job = queue_.front();
    queue_.pop_front();
    ++running_;
    lock.unlock();
    const format::inplace::Result r =
        RewritePrepared(job->path, job->fd, *job->prepared);
    lock.lock();
    --running_;
    job->result = r;
    job->done = true;
    done_.notify_all();
  }
}

void Rewrites::Defer() { deferred_.emplace(); }

// A signal held back meanwhile ends the run here.
void Rewrites::Undefer() { deferred_.reset(); }

bool Rewrites::SignalWaiting() {
  sigset_t waiting;
  if (sigpending(&waiting) != 0) return false;
  const sigset_t ending = format::inplace::TerminatingSignals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&ending, sig) == 1 && sigismember(&waiting, sig) == 1) {
      return true;
    }
  }
  return false;
}

}  // namespace reccomp
