// The rewrites of files prepared ahead, several at once on threads of their
// own, with everything a user sees as when the files are done one at a
// time: each file's message in command-line order, each rewrite the same
// guarded replacement, and a signal that ends the run waiting until every
// rewrite under way is complete and its message is out.
//
// The cost of a small file's rewrite is mostly the file system's (the
// rescue made and removed, the old blocks freed), and much of it is
// waiting, which several files can share.
#ifndef RECCOMP_REWRITES_H_
#define RECCOMP_REWRITES_H_

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "format/inplace.h"
#include "reccomp/comprec.h"

namespace reccomp {

class Rewrites {
 public:
  // Threads at most, and turns pending per thread at most: each pending
  // turn holds the file's descriptor and its prepared block, and a rewrite
  // under way a rescue's descriptor too.
  static constexpr int kMaxThreads = 8;
  static constexpr int kPerThread = 2;

  // Up to `threads` rewrites at once (at most kMaxThreads); none: every
  // turn is the caller's.
  explicit Rewrites(int threads)
      : wanted_(std::clamp(threads, 0, kMaxThreads)) {}
  ~Rewrites() { Release(); }
  Rewrites(const Rewrites&) = delete;
  Rewrites& operator=(const Rewrites&) = delete;

  // Takes the turn (never kRedo) of the file at index with its descriptor,
  // which it closes when done, and its prepared block. False, having taken
  // nothing, when it takes no rewrites: the caller does the turn itself.
  bool Take(int index, const char* path, int fd, PreparedFile& prepared,
            Turn turn);

  // Prints the messages of the turns that are done, in order, up to the
  // first that is not. When a signal that ends the run has come meanwhile,
  // finishes every turn first, so that it ends the run then.
  void PrintFinished();

  // Finishes every turn taken and prints their messages.
  void Finish();

  // Finish, and the threads' memory given back. False when there were no
  // threads.
  bool Release();

  // The index of the earliest file whose turn is not finished, or `current`
  // when none is pending.
  int FirstPending(int current) const {
    return turns_.empty() ? current : turns_.front()->index;
  }

 private:
  struct Job {
    int index = 0;
    const char* path = nullptr;
    int fd = -1;
    PreparedFile prepared;
    Turn turn = Turn::kRedo;
    std::uint64_t bytes = 0;  // on its file system, at the most
    bool done = false;
    bool redo = false;  // the rewrite could not begin: this thread does it
    format::inplace::Result result{};
  };

  bool Queue(int index, const char* path, int fd, PreparedFile& prepared,
             Turn turn);
  bool RoomFor(const char* path, std::uint64_t bytes) const;
  bool StartThreads();
  void Work();
  void PrintFront();
  void Defer();
  void Undefer();
  static bool SignalWaiting();

  int wanted_;
  std::vector<std::thread> threads_;

  // In command-line order; the front is the next message due.
  std::deque<std::unique_ptr<Job>> turns_;
  // Rewrites not yet begun, for the threads.
  std::deque<Job*> queue_;
  std::uint64_t pending_bytes_ = 0;  // what the rewrites pending may take
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  // Held while any turn is pending: a signal waits for their messages.
  std::optional<format::inplace::SignalsDeferred> deferred_;
};

}  // namespace reccomp

#endif  // RECCOMP_REWRITES_H_
