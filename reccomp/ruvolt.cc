// The command line of ruvolt and its file loop.
#include "reccomp/ruvolt.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "compress/parallel.h"
#include "format/inplace.h"
#include "format/recfile.h"
#include "reccomp/comprec.h"
#include "reccomp/rewrites.h"
#include "reccomp/threads.h"

namespace reccomp {
namespace {

int usage() {
  std::printf("Usage: ruvolt [-v] [-s] file ...\n");
  std::printf("       -v:Verbose\n");
  std::printf("       -s:System Process\n");
  return kUsage;
}

// The descriptor of the file in hand; a failed close is not examined.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  ~FileDescriptor() { Reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  // No longer closes it: another owner does.
  void Release() { fd_ = -1; }

 private:
  int fd_ = -1;
};

// The content size: the offset of the file's end. A file of 2 GiB or more is
// refused with EOVERFLOW, as sizes are signed 32-bit counts.
int FindSize(int fd) {
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return -1;
  if (end > std::numeric_limits<std::int32_t>::max()) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(end);
}

// Why a file is not taken for its rewrite: the message and its error number.
struct Refusal {
  const char* what = nullptr;  // null: taken
  int errnum = 0;
};

// Opens path for its rewrite, or gives -1 and why not in *refused. Only a
// regular file is taken, and nothing is read or written before that is
// known: a device is refused by its name before any open (opening one can
// act on it: a tape rewinds when closed), and the open itself cannot block
// (a FIFO without a writer). A FIFO keeps the message that the seek to its
// end gave before; a device or whatever else is not a regular file is "not
// supported by the device" (ENODEV). A file whose earlier rewrite was
// interrupted is left to btfdump recover, which needs it as it is. Prints
// nothing.
int OpenQuietly(const char* path, Refusal* refused) {
  struct stat st;
  if (stat(path, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    *refused = {"Can't Open", ENODEV};
    return -1;
  }
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0) {
    *refused = {"Can't Open", errno};
    if (fd >= 0) close(fd);
    return -1;
  }
  if (S_ISFIFO(st.st_mode)) {
    *refused = {"Can't Seek", ESPIPE};
  } else if (!S_ISREG(st.st_mode)) {
    *refused = {"Can't Open", ENODEV};
  } else if (format::inplace::HasRescue(path)) {
    *refused = {"Can't Open", EEXIST};
  }
  if (refused->what != nullptr) {
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// OpenQuietly, printing why a file is not taken.
int OpenForRewrite(const char* path) {
  Refusal refused;
  const int fd = OpenQuietly(path, &refused);
  if (fd < 0) {
    std::printf("%s: %s (%s)\n", path, refused.what, ErrorText(refused.errnum));
  }
  return fd;
}

// A descriptor 0 to 2 left closed by whoever started us would be given to a
// file named on the command line, and the messages meant for standard output
// would then be written into that file.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open gives the lowest free descriptor, which is fd.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0) return;
  }
}

// --- files prepared ahead --------------------------------------------------

// A file opened, read and compressed by a worker, waiting for its turn.
struct PreparedAhead {
  bool queued = false;  // a worker took the file; prepared may still be null
  int fd = -1;
  PreparedFile prepared;
};

// The files of a run are read and compressed ahead of their turn by a few
// worker threads, while the main thread takes them strictly in the order of
// the command line: it checks each file is still as it was read and hands
// its rewrite to Rewrites, which prints the messages in that order, so that
// the messages, the rewrites and their signals and checks are those of one
// file at a time. The workers only open, read and compress; a worker that
// finds anything amiss leaves the file to the main thread, which then does
// it as it would alone, once the rewrites under way are done.
//
// Only regular files below the parallel parse's minimum are prepared ahead:
// a larger one is parsed on all threads in its turn, with nothing ahead of
// it in flight. A file that shares its inode with one still to be done
// or rewritten before it (the same name twice, or two links) is not
// prepared ahead: it must see the first one's outcome. At most kAhead files
// are in flight, each holding twice its rounded size, below
// kOneThreadBelow: at most 32 MiB beside the file in hand.
class Batch {
 public:
  static constexpr int kAhead = 64;
  static constexpr int kMaxWorkers = 16;
  static constexpr std::int64_t kBudget = std::int64_t{32} << 20;

  Batch(char* argv[], int first, int end)
      : argv_(argv), next_(first), end_(end), entries_(Entries(first, end)) {
    const int threads = compress::internal::UsableThreads();
    workers_wanted_ = std::min(threads, kMaxWorkers);
    rewrites_ = std::min(threads, Rewrites::kMaxThreads);
    FitDescriptors();
    // With one thread, or one file, the run is one file at a time.
    if (threads <= 1 || end - first < 2 || ahead_ < 1) stopped_ = true;
  }
  ~Batch() { Release(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // How many rewrites may be under way at once.
  int RewriteThreads() const { return stopped_ ? 0 : rewrites_; }

  // The file at index, prepared ahead, or nothing: then the caller does it
  // alone. Prepares the files after it meanwhile, none that shares its
  // inode with a file from `unfinished` on.
  PreparedAhead Take(int index, int unfinished) {
    Refill(index, std::min(unfinished, index));
    std::unique_lock lock(mutex_);
    Entry& e = At(index);
    if (e.state == State::kNone) return {};
    done_.wait(lock, [&] { return e.state == State::kDone; });
    e.state = State::kNone;
    in_flight_bytes_ -= e.bytes;
    --in_flight_;
    return {true, std::exchange(e.fd, -1), std::move(e.prepared)};
  }

  // Stop, and the workers' memory (their engines, their stacks) given back
  // too: the memory that one file at a time would have. False when there
  // was nothing to give back.
  bool Release() {
    Stop();
    workers_wanted_ = 0;
    if (workers_.empty()) return false;
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    return true;
  }

  // From here on one file at a time: what is queued is dropped, and the
  // memory of what is prepared is given back.
  void Stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    while (!queue_.empty()) {
      At(queue_.front()).state = State::kNone;
      queue_.pop_front();
    }
    work_.notify_all();
    done_.wait(lock, [&] { return running_ == 0; });
    for (Entry& e : entries_) {
      if (e.state != State::kDone) continue;
      e.state = State::kNone;
      e.prepared.reset();
      if (e.fd >= 0) close(e.fd);
      e.fd = -1;
    }
    in_flight_ = 0;
    in_flight_bytes_ = 0;
  }

 private:
  enum class State { kNone, kQueued, kDone };
  struct Entry {
    bool known = false;  // stat succeeded
    struct stat st {};
    State state = State::kNone;
    std::int64_t bytes = 0;  // the block it holds while prepared
    int fd = -1;
    PreparedFile prepared;
  };

  // Every file ahead holds a descriptor, and every rewrite pending one, and
  // one more for its rescue while under way; the file in hand and the
  // rescue of its rewrite must still get theirs, with room to spare, beside
  // the descriptors the run was started with.
  void FitDescriptors() {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 ||
        files.rlim_cur == RLIM_INFINITY) {
      return;
    }
    constexpr long kSpare = 16;
    const long limit = static_cast<long>(
        std::min<rlim_t>(files.rlim_cur, std::numeric_limits<int>::max()));
    const long room = limit - OpenDescriptors(limit) - kSpare;
    ahead_ = static_cast<int>(std::clamp(room / 2, 0L, long{kAhead}));
    const long per_rewrite = Rewrites::kPerThread + 1;
    rewrites_ = static_cast<int>(
        std::clamp((room - ahead_) / per_rewrite, 0L, long{rewrites_}));
  }

  // The descriptors open now: those listed in /proc/self/fd (less the one
  // that lists them), else every one below the limit that is valid.
  static long OpenDescriptors(long limit) {
    if (DIR* dir = opendir("/proc/self/fd")) {
      long n = 0;
      while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
      }
      closedir(dir);
      return n - 1;
    }
    long n = 0;
    for (int fd = 0; fd < std::min(limit, 4096L); ++fd) {
      if (fcntl(fd, F_GETFD) >= 0) ++n;
    }
    return n;
  }

  static std::vector<Entry> Entries(int first, int end) {
    return std::vector<Entry>(static_cast<std::size_t>(end - first));
  }
  Entry& At(int index) {
    return entries_[static_cast<std::size_t>(index - first_index())];
  }
  int first_index() const { return end_ - static_cast<int>(entries_.size()); }

  void Examine(int index) {
    Entry& e = At(index);
    e.known = stat(argv_[index], &e.st) == 0;
  }

  bool Small(const Entry& e) const {
    return e.known && S_ISREG(e.st.st_mode) &&
           e.st.st_size < compress::internal::kOneThreadBelow;
  }

  // Another name of the file at index among those still to be done before
  // it, from `from` on.
  bool PendingBefore(int from, int index) {
    const Entry& e = At(index);
    for (int i = from; i < index; ++i) {
      const Entry& o = At(i);
      if (o.known && o.st.st_dev == e.st.st_dev && o.st.st_ino == e.st.st_ino) {
        return true;
      }
    }
    return false;
  }

  // Queues the files after `current` that may be prepared ahead, up to the
  // first that may not be (a large one, another name of one from
  // `unfinished` on).
  void Refill(int current, int unfinished) {
    if (stopped_) return;
    Examine(current);
    int k = std::max(next_, current + 1);
    for (; k < end_ && k - current <= ahead_; ++k) {
      if (At(k).state != State::kNone) continue;  // already in flight
      Examine(k);
      Entry& e = At(k);
      if (!e.known || !S_ISREG(e.st.st_mode)) continue;  // nothing to read
      if (!Small(e) || PendingBefore(unfinished, k)) break;
      if (!Enqueue(k)) break;
    }
    next_ = k;
  }

  bool Enqueue(int index) {
    if (!StartWorkers()) return false;
    std::lock_guard lock(mutex_);
    if (stopped_ || in_flight_ >= ahead_) return false;
    Entry& e = At(index);
    const std::int64_t bytes = 2 * format::rec::RoundedSize(e.st.st_size);
    if (in_flight_bytes_ + bytes > kBudget) return false;
    e.bytes = bytes;
    e.state = State::kQueued;
    in_flight_bytes_ += e.bytes;
    ++in_flight_;
    queue_.push_back(index);
    work_.notify_one();
    return true;
  }

  // The workers are started with the first file prepared ahead, with every
  // signal blocked: the main thread alone takes them, as it does alone.
  bool StartWorkers() {
    if (!workers_.empty()) return true;
    if (workers_wanted_ == 0) return false;
    StartQuietThreads(workers_, workers_wanted_, [this] { Work(); });
    workers_wanted_ = 0;
    if (workers_.empty()) {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    return !workers_.empty();
  }

  void Work() {
    std::unique_ptr<compress::Compressor> engine;
    try {
      engine = std::make_unique<compress::Compressor>();
    } catch (const std::bad_alloc&) {
    }
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const int index = queue_.front();
      queue_.pop_front();
      ++running_;
      lock.unlock();
      PreparedAhead ahead = Prepare(argv_[index], engine.get());
      lock.lock();
      --running_;
      Entry& e = At(index);
      e.fd = ahead.fd;
      e.prepared = std::move(ahead.prepared);
      e.state = State::kDone;
      done_.notify_all();
    }
  }

  // Without an engine or memory for the result, the file is the main
  // thread's: prepared is null then, and fd closed.
  static PreparedAhead Prepare(const char* path, compress::Compressor* engine) {
    PreparedAhead ahead;
    if (engine == nullptr) return ahead;
    Refusal refused;
    const int fd = OpenQuietly(path, &refused);
    if (fd < 0) return ahead;
    const int size = FindSize(fd);
    if (size >= 0) ahead.prepared = PrepareRec(fd, size, *engine);
    if (ahead.prepared) {
      ahead.fd = fd;
    } else {
      close(fd);
    }
    return ahead;
  }

  char** argv_;
  int next_;
  int end_;
  std::vector<Entry> entries_;
  int workers_wanted_ = 0;
  int ahead_ = kAhead;
  int rewrites_ = 0;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<int> queue_;
  bool stopped_ = false;
  int running_ = 0;
  int in_flight_ = 0;
  std::int64_t in_flight_bytes_ = 0;
};

}  // namespace

int RuvoltMain(int argc, char* argv[]) {
  OpenStandardDescriptors();
  Verbose = 0;
  SysProc = 0;
  // A file-size limit then comes back from the rewrite as an error, instead
  // of ending the process with the file half written.
  std::signal(SIGXFSZ, SIG_IGN);
  // Messages to a reader that has gone (`ruvolt -v ... | head`) are lost,
  // but the files after them are still compressed.
  std::signal(SIGPIPE, SIG_IGN);

  int arg = 1;
  // Only the second character of an option counts; the first argument that
  // does not begin with a hyphen ends the options.
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    switch (argv[arg][1]) {
      case 's':
        SysProc = 1;
        break;
      case 'v':
        Verbose = 1;
        break;
      default:
        return usage();
    }
  }
  if (arg >= argc) return usage();

  FileDescriptor fd;
  Batch batch(argv, arg, argc);
  Rewrites rewrites(batch.RewriteThreads());
  for (; arg < argc; ++arg) {
    const char* path = argv[arg];
    rewrites.PrintFinished();
    // What earlier files reported must not die in the buffer when an
    // interrupt ends the run after a rewrite.
    std::fflush(stdout);
    fd.Reset();
    if (PreparedAhead ahead = batch.Take(arg, rewrites.FirstPending(arg));
        ahead.queued) {
      fd.Reset(ahead.fd);
      const Turn turn = ahead.prepared ? TurnOf(path, fd.get(), *ahead.prepared)
                                       : Turn::kRedo;
      if (turn != Turn::kRedo &&
          rewrites.Take(arg, path, fd.get(), ahead.prepared, turn)) {
        fd.Release();
        continue;
      }
      rewrites.Finish();
      if (ahead.prepared && FinishRec(path, fd.get(), *ahead.prepared)) {
        continue;
      }
      // Not opened, short of memory, or not as it was read: the file is taken
      // again from the start, alone, once the memory that the files ahead hold
      // is given back; and so is every file after it.
      fd.Reset();
      ahead.prepared.reset();
      batch.Stop();
    }
    // A file done alone comes after every rewrite under way.
    rewrites.Finish();
    fd.Reset(OpenForRewrite(path));
    if (fd.get() < 0) continue;
    const int size = FindSize(fd.get());
    if (size < 0) {
      std::printf("%s: Can't Seek (%s)\n", path, ErrorText(errno));
      continue;
    }
    CompRec(path, fd.get(), size, [&batch, &rewrites] {
      const bool rewriters = rewrites.Release();
      return batch.Release() || rewriters;
    });
  }
  rewrites.Release();
  return 0;
}

}  // namespace reccomp
