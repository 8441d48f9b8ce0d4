// Replaces the whole content of an open regular file in place, keeping its
// inode, owner, mode and links, so that a process killed at any moment of
// the rewrite leaves a file that Recover turns back into its former content
// or completes to the new one, without losing a byte.
//
// Before the first byte of the file is overwritten, the former bytes that
// the new content will cover, [0, min(former size, new length)), are saved
// in a rescue file beside it: ".NAME.rescue" in the directory of the path
// given, created exclusively with mode 0600. Its header also holds the
// file's device and inode, both lengths and checksums of the former
// content, of the new content and of the saved bytes. The rescue is written
// completely before the file is touched and removed once the file holds the
// new content alone; a rescue left behind therefore means one of:
//   - incomplete: the kill came while it was written; the file is untouched;
//   - complete: the file is its former self, partly or wholly overwritten by
//     the new bytes, perhaps with the former tail still behind them.
// Recover tells these apart by the checksums and finishes or undoes the
// rewrite. Where no rescue can be made (a directory that cannot be written
// in, no descriptor or space for it, a name too long for one), the rewrite
// goes on unguarded, as it would without this module: the signals are
// still deferred and a failed write is still undone from memory, but a
// SIGKILL or a crash inside the window can then lose the former bytes.
//
// Nothing is synced: the guarantee holds while the system keeps running
// (any signal, the out-of-memory killer, a crash of the process), not
// across a crash of the system or a loss of power.
//
// This module prints nothing and keeps no state between calls.
#ifndef FORMAT_INPLACE_H_
#define FORMAT_INPLACE_H_

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>

namespace format::inplace {

// The signals deferred during a rewrite: every catchable signal whose
// default action ends the process (the real-time ones included), except the
// faults raised by the instruction in hand (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP), which cannot wait: the system ends the process at once even
// when they are blocked, and the rescue covers that end as it covers
// SIGKILL.
sigset_t TerminatingSignals();

// Holds the TerminatingSignals back for its lifetime; one that came
// meanwhile is delivered when it ends. Guards nest.
class SignalsDeferred {
 public:
  SignalsDeferred();
  ~SignalsDeferred();
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;

 private:
  sigset_t saved_;
};

enum class Failure {
  kNone,      // the file holds the new content alone
  kChanged,   // the file changed after it was read: left untouched
  kBusy,      // a rescue of this name exists (another rewrite): untouched
  kWrite,     // reserving the new length or writing the new bytes failed
  kTruncate,  // the new bytes are in, but cutting the former tail failed
};

struct Result {
  Failure failure = Failure::kNone;
  int errnum = 0;  // the failure's error number
  // After kWrite or kTruncate: the former content and length are back.
  // When false the rescue, if there was one, is kept for Recover.
  bool restored = true;
  int restore_errnum = 0;
  bool guarded = false;  // a rescue file guarded the rewrite
};

// Replaces the content of fd (open for reading and writing, a regular file
// named path) by `next`. `former` is the whole content as read, and
// `as_read` what fstat gave for fd before it was read: if size,
// modification or change time differ now, another process has written the
// file meanwhile, and it is left untouched (kChanged). Signals are deferred
// throughout. Leaves fd open at no particular position.
Result Replace(const char* path, int fd, const struct stat& as_read,
               std::span<const std::uint8_t> former,
               std::span<const std::uint8_t> next);

// The bytes of the rescue that a rewrite from `former` bytes to `next`
// bytes writes.
std::uint64_t RescueBytes(std::uint64_t former, std::uint64_t next);

// The rescue's path for a file named path: ".NAME.rescue" beside it.
std::string RescuePath(const char* path);

// The content begins as a rescue file does.
bool IsRescue(std::span<const std::uint8_t> content);

// A rescue (of any content) lies beside path: a rewrite of it was
// interrupted, or another is under way.
bool HasRescue(const char* path);

enum class Recovery {
  kNothing,    // no rescue beside the file
  kFinished,   // the file holds the new content alone; rescue removed
  kUndone,     // the file holds its former content again; rescue removed
  kUntouched,  // the rescue was cut short while being written, before the
               // file was touched; rescue removed
  kNotOurs,    // the rescue's header is not one this module writes, is
               // damaged, or names another file: both left alone
  kMismatch,   // the file is neither state the rescue describes (changed
               // since by someone else): both left alone
  kFailed,     // a system call failed (errnum); the rescue is kept
};

struct RecoverResult {
  Recovery outcome = Recovery::kNothing;
  int errnum = 0;
};

// Finishes or undoes an interrupted Replace of the file named path, using
// the rescue beside it; syncs the file before the rescue goes. Running it
// again after it was itself interrupted is safe.
RecoverResult Recover(const char* path);

// The checksum of the rescue header: 64 bits, four lanes of multiply and
// rotate over little-endian 8-byte words.
std::uint64_t Checksum(std::span<const std::uint8_t> bytes);

}  // namespace format::inplace

#endif  // FORMAT_INPLACE_H_
