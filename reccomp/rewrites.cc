// Several rewrites at once, their messages in order.
#include "reccomp/rewrites.h"

#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include "reccomp/threads.h"

namespace reccomp {

bool Rewrites::Take(int index, const char* path, int fd, PreparedFile& prepared,
                    Turn turn) {
  const bool rewrite = turn == Turn::kRewrite;
  if (rewrite && !StartThreads()) return false;
  // A signal that came while this thread waited ends the run here, before
  // another rewrite begins.
  if (!turns_.empty() && SignalWaiting()) Finish();
  if (turns_.empty() && !rewrite) {
    // Nothing before it is pending: its message is due now.
    ReportTurn(path, turn);
    close(fd);
    return true;
  }
  // Beside rewrites under way, one that would leave its file system short
  // of room for its rescue is done alone, after them: as it would be.
  if (rewrite && !turns_.empty() && !RoomFor(path, RewriteBytes(*prepared))) {
    Finish();
    return false;
  }
  // A bounded number pending: the oldest is finished first.
  const std::size_t most =
      std::max<std::size_t>(1, kPerThread * threads_.size());
  while (turns_.size() >= most) {
    PrintFront();
  }
  return Queue(index, path, fd, prepared, turn);
}

// Nothing is taken, and the caller does the turn alone, when there is no
// memory for it.
bool Rewrites::Queue(int index, const char* path, int fd,
                     PreparedFile& prepared, Turn turn) {
  const bool rewrite = turn == Turn::kRewrite;
  try {
    turns_.push_back(std::make_unique<Job>());
  } catch (const std::bad_alloc&) {
    return false;
  }
  Job& job = *turns_.back();
  job.index = index;
  job.path = path;
  job.fd = fd;
  job.turn = turn;
  job.done = !rewrite;
  // Held before a rewriter can see the job: a signal must find it held.
  const bool first = turns_.size() == 1;
  if (first) Defer();
  if (rewrite) {
    job.bytes = RewriteBytes(*prepared);
    job.prepared = std::move(prepared);
    try {
      std::lock_guard lock(mutex_);
      queue_.push_back(&job);
      pending_bytes_ += job.bytes;
    } catch (const std::bad_alloc&) {
      prepared = std::move(job.prepared);
      turns_.pop_back();
      if (first) Undefer();
      return false;
    }
    work_.notify_one();
  }
  return true;
}

// Room for this rewrite's rescue and new content beside what the rewrites
// pending may take, with some to spare.
bool Rewrites::RoomFor(const char* path, std::uint64_t bytes) const {
  constexpr std::uint64_t kSpare = std::uint64_t{4} << 20;
  struct statvfs fs;
  if (statvfs(path, &fs) != 0) return false;
  const std::uint64_t room =
      static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  // Every file of a rewrite may take up to two blocks more than its bytes.
  const std::uint64_t blocks =
      4 * static_cast<std::uint64_t>(fs.f_frsize) * (turns_.size() + 1);
  return room >= pending_bytes_ + bytes + blocks + kSpare;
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
    if (job.redo) job.result = RewritePrepared(job.path, job.fd, *job.prepared);
    ReportRewrite(job.path, *job.prepared, job.result);
    std::lock_guard lock(mutex_);
    pending_bytes_ -= job.bytes;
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
    lock.unlock();
    format::inplace::Result r;
    bool redo = false;
    try {
      r = RewritePrepared(job->path, job->fd, *job->prepared);
    } catch (const std::bad_alloc&) {
      redo = true;  // thrown before the file was touched
    }
    lock.lock();
    job->result = r;
    job->redo = redo;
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
