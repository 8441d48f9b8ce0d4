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
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "compress/compress.h"
#include "format/inplace.h"
#include "format/recfile.h"

namespace reccomp {

int SysProc = 0;
int Verbose = 0;

namespace {

namespace rec = format::rec;

// The block of the file in hand: the output area of wBufLen bytes, then the
// input area of the same size. Set only while CompRec runs.
std::uint8_t* wBuf = nullptr;
int wBufLen = 0;
int wLen = 0;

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
    wLen = 0;
  }
  ~Block() {
    wBuf = nullptr;
    wBufLen = wLen = 0;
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
  wLen = rec::kHeaderSize;
  return CompressContent(content, size) >= 0;
}

int Percent(int part, int whole) {
  return static_cast<int>(static_cast<std::int64_t>(part) * 100 / whole);
}

// The one message of a rewrite, and CompRec's status.
int Report(const char* path, int size, const format::inplace::Result& r) {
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
        std::printf("%s: Compress %d --> %d [%d%%]\n", path, size, wLen,
                    Percent(wLen, size));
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
  if (wBufLen < wLen + count) return kNoRoom;
  CopyPiece(wBuf + wLen, bytes, count);
  wLen += count;
  return 0;
}

const char* ErrorText(int errnum) {
  static char text[128];
  std::snprintf(text, sizeof text, "%d", errnum);
  return text;
}

int CompRec(const char* path, int fd, int size) {
  assert(size >= 0);
  const Block block(size);
  if (!block.obtained()) {
    std::printf("%s: No Memory\n", path);
    return kNoMemory;
  }
  std::uint8_t* const content = block.input();
  struct stat as_read;
  if (!ReadContent(fd, content, size, &as_read)) {
    std::printf("%s: Can't Read (%s)\n", path, ErrorText(errno));
    return kCantRead;
  }
  if (BeginsWithMagic(content, size)) {
    std::printf("%s: Already Compressed\n", path);
    return kAlreadyCompressed;
  }
  // The rescue of an interrupted rewrite of another file is left as it
  // is, for btfdump recover to read.
  if (format::inplace::IsRescue({content, static_cast<std::size_t>(size)}) ||
      !BuildRecord(content, size)) {
    std::printf("%s: Unchanged\n", path);
    return 0;
  }

  // The rewrite and its message: a signal that comes meanwhile ends the
  // run only once the file is whole and its line is out.
  const format::inplace::SignalsDeferred deferred;
  const format::inplace::Result r = format::inplace::Replace(
      path, fd, as_read, {content, static_cast<std::size_t>(size)},
      {wBuf, static_cast<std::size_t>(wLen)});
  const int status = Report(path, size, r);
  std::fflush(stdout);
  return status;
}

}  // namespace reccomp
