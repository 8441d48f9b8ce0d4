// Compresses one open file in place: the whole content is read into memory,
// header and stream are built in a block bounded by the rounded size, and
// only a complete record that fits is written over the file.
#include "reccomp/comprec.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "compress/compress.h"
#include "compress/parallel.h"
#include "format/inplace.h"
#include "format/recfile.h"
#include "reccomp/populate.h"

namespace reccomp {

int SysProc = 0;
int Verbose = 0;

namespace {

namespace rec = format::rec;

// The block of the file in hand: the output area of wBufLen bytes, then the
// input area of the same size. Set only while CompRec runs. wLen is also
// read by the output area's populator as the stream is written.
std::uint8_t* wBuf = nullptr;
int wBufLen = 0;
std::atomic<int> wLen{0};

// Kept for the whole run: the engine holds its window and chains in fixed
// arrays, too large for the stack, and CompWriteInit resets them per file.
compress::Compressor engine;

// Anonymous memory for the block, of exactly the size asked for. A large
// one is advised into huge pages where the system gives them: a file of
// many MiB then costs a few page faults instead of thousands, a tenth of the
// time of compressing text.
class Mapping {
 public:
  explicit Mapping(std::size_t bytes) : length_(bytes) {
    if (bytes == 0) {
      address_ = &none_;  // a request for nothing does not fail
      return;
    }
    void* p = mmap(nullptr, length_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      length_ = 0;
      return;
    }
    address_ = static_cast<std::uint8_t*>(p);
#ifdef MADV_HUGEPAGE
    // Only a hint: without huge pages the block works the same, and the
    // error number that later messages show stays as it was.
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (length_ >= kHuge) {
      const int saved = errno;
      madvise(address_, length_, MADV_HUGEPAGE);
      errno = saved;
    }
#endif
  }
  ~Mapping() {
    if (length_ != 0) munmap(address_, length_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  std::uint8_t* get() const { return address_; }

 private:
  std::uint8_t* address_ = nullptr;
  std::size_t length_ = 0;
  std::uint8_t none_ = 0;
};

// The per-file block, published through wBuf and wBufLen while it lives.
class Block {
 public:
  // Twice the rounded size of the content: nothing is asked for when that
  // would not stay a signed 32-bit count.
  explicit Block(int size)
      : fits_(static_cast<std::uint32_t>(size) <= rec::kMaxContent),
        memory_(fits_ ? static_cast<std::size_t>(2 * rec::RoundedSize(size))
                      : 0) {
    if (!obtained()) return;
    wBuf = memory_.get();
    wBufLen = static_cast<int>(rec::RoundedSize(size));
    wLen.store(0, std::memory_order_relaxed);
  }
  ~Block() {
    wBuf = nullptr;
    wBufLen = 0;
    wLen.store(0, std::memory_order_relaxed);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  bool obtained() const { return fits_ && memory_.get() != nullptr; }
  std::uint8_t* input() const { return memory_.get() + wBufLen; }

 private:
  bool fits_;
  Mapping memory_;  // nothing is asked for when the block does not fit
};

// *as_read is what the file was just before it was read, for the rewrite
// to tell whether another process has written it since.
bool ReadContent(int fd, std::uint8_t* into, int size, struct stat* as_read) {
  if (fstat(fd, as_read) != 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
  return read(fd, into, static_cast<std::size_t>(size)) == size;
}

// The header's first twelve bytes in either form; the size field is not
// looked at, and shorter content never counts as compressed.
bool BeginsWithMagic(const std::uint8_t* content, int size) {
  return rec::MagicOf({content, static_cast<std::size_t>(size)}) !=
         rec::Magic::kNone;
}

// The only place that drives the engine: one stream from start to final
// flush, appended behind the header by WriteFn.
int CompressContent(const std::uint8_t* content, int size) {
  engine.CompWriteInit(WriteFn);
  // The whole content is in memory: the engine searches it in place.
  return engine.CompWriteAll(content, size);
}

// Header and stream in the output area; false when they do not fit.
bool BuildRecord(const std::uint8_t* content, int size) {
  if (wBufLen < rec::kHeaderSize) return false;
  rec::PutHeader({wBuf, rec::kHeaderSize},
                 SysProc != 0 ? rec::Magic::kSysProc : rec::Magic::kNormal,
                 static_cast<std::uint32_t>(size));
  wLen.store(rec::kHeaderSize, std::memory_order_relaxed);
  return CompressContent(content, size) >= 0;
}

// Threads that fault the input area in before the read: past 8 the parts
// (huge pages) of most files run out, and the threads cost more to start.
constexpr int kFaultThreads = 8;

// Content parsed on several threads has its block faulted in ahead, on other
// threads: the parse waits for the thread that reads the file and writes
// the stream. On one thread nothing else runs.
bool FaultedInAhead(int size) {
  return compress::internal::PlanFor(size).threads > 1;
}

int Percent(int part, int whole) {
  return static_cast<int>(static_cast<std::int64_t>(part) * 100 / whole);
}

// The one message of a rewrite, and CompRec's status.
int Report(const char* path, int size, int length,
           const format::inplace::Result& r) {
  int status = 0;
  switch (r.failure) {
    case format::inplace::Failure::kChanged:
      // What was read is no longer the file's content: compressing it again
      // from the start is what a second run does.
      std::printf("%s: Can't Read (%s)\n", path, ErrorText(EAGAIN));
      status = kCantRead;
      break;
    case format::inplace::Failure::kBusy:
    case format::inplace::Failure::kWrite:
      std::printf("%s: Can't Write Rec (%s)\n", path, ErrorText(r.errnum));
      status = kCantWrite;
      break;
    case format::inplace::Failure::kTruncate:
      std::printf("%s: Can't Truncate Rec (%s)\n", path, ErrorText(r.errnum));
      status = kCantTruncate;
      break;
    case format::inplace::Failure::kNone:
      if (Verbose == 1) {
        std::printf("%s: Compress %d --> %d [%d%%]\n", path, size, length,
                    Percent(length, size));
      }
      break;
  }
  if (!r.restored) {
    // Both the rewrite and putting the former bytes back failed: the file is
    // damaged, and the user has to hear it.
    std::printf("%s: Can't Restore Rec (%s)\n", path,
                ErrorText(r.restore_errnum));
  }
  return status;
}

}  // namespace

int WriteFn(const std::uint8_t* bytes, int count) {
  const int at = wLen.load(std::memory_order_relaxed);
  if (wBufLen < at + count) return kNoRoom;
  CopyPiece(wBuf + at, bytes, count);
  wLen.store(at + count, std::memory_order_relaxed);
  return 0;
}

const char* ErrorText(int errnum) {
  static char text[128];
  std::snprintf(text, sizeof text, "%d", errnum);
  return text;
}

int CompRec(const char* path, int fd, int size,
            const std::function<bool()>& release) {
  assert(size >= 0);
  std::optional<Block> block(std::in_place, size);
  if (!block->obtained() && release && release()) block.emplace(size);
  if (!block->obtained()) {
    std::printf("%s: No Memory\n", path);
    return kNoMemory;
  }
  std::uint8_t* const content = block->input();
  // Declared after the block, so that it ends before the block is unmapped.
  std::optional<Populator> output;
  if (FaultedInAhead(size)) {
    PopulateNow(content, static_cast<std::size_t>(size),
                std::min(kFaultThreads, compress::internal::UsableThreads()));
    output.emplace(wBuf, static_cast<std::size_t>(wBufLen), wLen);
  }
  struct stat as_read;
  if (!ReadContent(fd, content, size, &as_read)) {
    std::printf("%s: Can't Read (%s)\n", path, ErrorText(errno));
    return kCantRead;
  }
  if (BeginsWithMagic(content, size)) {
    ReportTurn(path, Turn::kCompressedAlready);
    return kAlreadyCompressed;
  }
  // The rescue of an interrupted rewrite of another file is left as it
  // is, for btfdump recover to read.
  if (format::inplace::IsRescue({content, static_cast<std::size_t>(size)}) ||
      !BuildRecord(content, size)) {
    ReportTurn(path, Turn::kUnchanged);
    return 0;
  }
  if (output) output->Stop();  // the stream is complete

  // The rewrite and its message: a signal that comes meanwhile ends the
  // run only once the file is whole and its line is out.
  const format::inplace::SignalsDeferred deferred;
  const int length = wLen.load(std::memory_order_relaxed);
  const format::inplace::Result r = format::inplace::Replace(
      path, fd, as_read, {content, static_cast<std::size_t>(size)},
      {wBuf, static_cast<std::size_t>(length)});
  const int status = Report(path, size, length, r);
  std::fflush(stdout);
  output.reset();  // joined before a deferred signal ends the run
  return status;
}

// --- a file prepared ahead of its turn ---------------------------------------

struct Prepared {
  enum class Outcome { kRedo, kCompressedAlready, kUnchanged, kRecord };

  // From the heap, not mapped afresh as the block of the file in hand: the
  // files ahead are small and many, and memory given back to the heap is
  // used again without new page faults, nor a mapping undone across
  // threads for each file.
  explicit Prepared(int content_size)
      : size(content_size),
        capacity(static_cast<int>(rec::RoundedSize(content_size))),
        memory(new (std::nothrow)
                   std::uint8_t[static_cast<std::size_t>(2 * capacity + 1)]) {}

  std::uint8_t* output() const { return memory.get(); }
  std::uint8_t* input() const { return memory.get() + capacity; }

  Outcome outcome = Outcome::kRedo;
  int size;
  int capacity;  // of the output area, the rounded size
  int length = 0;
  struct stat as_read {};
  // The output area, then the input area; null when it cannot be had.
  std::unique_ptr<std::uint8_t[]> memory;
};

void PreparedDeleter::operator()(Prepared* prepared) const { delete prepared; }

namespace {

bool BuildPreparedRecord(Prepared& p, compress::Compressor& own_engine) {
  if (p.capacity < rec::kHeaderSize) return false;
  rec::PutHeader({p.output(), rec::kHeaderSize},
                 SysProc != 0 ? rec::Magic::kSysProc : rec::Magic::kNormal,
                 static_cast<std::uint32_t>(p.size));
  p.length = rec::kHeaderSize;
  Prepared* const to = &p;
  own_engine.CompWriteInit([to](const std::uint8_t* bytes, int count) {
    if (to->capacity < to->length + count) return kNoRoom;
    CopyPiece(to->output() + to->length, bytes, count);
    to->length += count;
    return 0;
  });
  return own_engine.CompWriteAll(p.input(), p.size) >= 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The name still leads to the file that was read, nobody has written it
// since, and no rewrite of it has been begun or left behind meanwhile.
bool StillAsRead(const char* path, int fd, const Prepared& p) {
  struct stat now;
  struct stat named;
  if (fstat(fd, &now) != 0 || stat(path, &named) != 0) return false;
  return SameFile(now, p.as_read) && SameFile(named, p.as_read) &&
         now.st_size == p.as_read.st_size &&
         SameTime(now.st_mtim, p.as_read.st_mtim) &&
         SameTime(now.st_ctim, p.as_read.st_ctim) &&
         !format::inplace::HasRescue(path);
}

}  // namespace

PreparedFile PrepareRec(int fd, int size, compress::Compressor& own_engine) {
  assert(size >= 0);
  if (static_cast<std::uint32_t>(size) > rec::kMaxContent) {
    return PreparedFile(new (std::nothrow) Prepared(0));  // kRedo
  }
  PreparedFile p(new (std::nothrow) Prepared(size));
  if (!p) return p;
  if (p->memory.get() == nullptr) return p;  // kRedo: CompRec says so
  const std::span<const std::uint8_t> content(p->input(),
                                              static_cast<std::size_t>(size));
  if (!ReadContent(fd, p->input(), size, &p->as_read)) return p;
  if (BeginsWithMagic(p->input(), size)) {
    p->outcome = Prepared::Outcome::kCompressedAlready;
  } else if (format::inplace::IsRescue(content) ||
             !BuildPreparedRecord(*p, own_engine)) {
    p->outcome = Prepared::Outcome::kUnchanged;
  } else {
    p->outcome = Prepared::Outcome::kRecord;
  }
  return p;
}

Turn TurnOf(const char* path, int fd, const Prepared& p) {
  if (p.outcome == Prepared::Outcome::kRedo || !StillAsRead(path, fd, p)) {
    return Turn::kRedo;
  }
  switch (p.outcome) {
    case Prepared::Outcome::kCompressedAlready:
      return Turn::kCompressedAlready;
    case Prepared::Outcome::kUnchanged:
      return Turn::kUnchanged;
    default:
      return Turn::kRewrite;
  }
}

void ReportTurn(const char* path, Turn turn) {
  if (turn == Turn::kCompressedAlready) {
    std::printf("%s: Already Compressed\n", path);
  } else if (turn == Turn::kUnchanged) {
    std::printf("%s: Unchanged\n", path);
  }
}

format::inplace::Result RewritePrepared(const char* path, int fd,
                                        const Prepared& p) {
  return format::inplace::Replace(
      path, fd, p.as_read, {p.input(), static_cast<std::size_t>(p.size)},
      {p.output(), static_cast<std::size_t>(p.length)});
}

std::uint64_t RewriteBytes(const Prepared& p) {
  const auto former = static_cast<std::uint64_t>(p.size);
  const auto next = static_cast<std::uint64_t>(p.length);
  return format::inplace::RescueBytes(former, next) + next;
}

void ReportRewrite(const char* path, const Prepared& p,
                   const format::inplace::Result& r) {
  Report(path, p.size, p.length, r);
}

bool FinishRec(const char* path, int fd, const Prepared& p) {
  const Turn turn = TurnOf(path, fd, p);
  if (turn == Turn::kRedo) return false;
  if (turn != Turn::kRewrite) {
    ReportTurn(path, turn);
    return true;
  }
  const format::inplace::SignalsDeferred deferred;
  ReportRewrite(path, p, RewritePrepared(path, fd, p));
  std::fflush(stdout);
  return true;
}

}  // namespace reccomp
