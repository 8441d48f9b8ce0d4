// The compressed record file and its in-place rewrite: a 16-byte header
// (three magic words and the content size) followed by the compressed stream
// of the file's former content.
#ifndef RECCOMP_COMPREC_H_
#define RECCOMP_COMPREC_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "compress/compress.h"
#include "format/inplace.h"

namespace reccomp {

// Set by the command line before the first file, only read afterwards.
extern int SysProc;  // non-zero: the system-process form of the magic
extern int Verbose;  // exactly 1: a line for every file rewritten

// Refusal code of WriteFn; also what CompRec gets back from the engine when
// the compressed form does not fit.
inline constexpr int kNoRoom = -1000;
// CompRec's results; the command line does not examine them.
inline constexpr int kNoMemory = -0x80000;  // the block cannot be had
inline constexpr int kCantRead = -1;
inline constexpr int kAlreadyCompressed = -2;
inline constexpr int kCantWrite = -3;
inline constexpr int kCantTruncate = -4;

// Compresses the open file fd of size bytes in place when header and stream
// fit in the size rounded up to a multiple of 8. Prints at most one message,
// naming path, and leaves fd open. After any outcome the file holds either
// its former content and length or the complete compressed record file.
// When the block cannot be had and `release` gives back memory held for
// other files (returning true), the block is asked for once more.
int CompRec(const char* path, int fd, int size,
            const std::function<bool()>& release = {});

// A file read and compressed ahead of its turn, on a thread of its own.
struct Prepared;
struct PreparedDeleter {
  void operator()(Prepared* prepared) const;
};
using PreparedFile = std::unique_ptr<Prepared, PreparedDeleter>;

// What CompRec does up to the rewrite, without its messages: reads the open
// file fd of size bytes, tests it and builds its record in memory of its
// own, with `engine`. Prints nothing, writes nothing and reads no state but
// SysProc, so that several files can be prepared at once, each with its own
// engine. Gives null when there is no memory even for the result.
PreparedFile PrepareRec(int fd, int size, compress::Compressor& engine);

// What a prepared file needs in its turn.
enum class Turn {
  kRedo,               // CompRec's, from the start: printed nothing
  kCompressedAlready,  // only its message
  kUnchanged,          // only its message
  kRewrite,            // RewritePrepared, then ReportRewrite
};

// The file's turn: kRedo when the preparation failed or the file is no
// longer what was read under that name (written since, renamed over, or a
// rescue beside it). Prints nothing.
Turn TurnOf(const char* path, int fd, const Prepared& prepared);

// The message of a turn that rewrites nothing.
void ReportTurn(const char* path, Turn turn);

// The rewrite of a file whose turn is kRewrite, with the racing-writer
// check against the file as it was read. Prints nothing and touches no
// other file, so that the rewrites of different files may run at once.
format::inplace::Result RewritePrepared(const char* path, int fd,
                                        const Prepared& prepared);

// The bytes that the rewrite of a file whose turn is kRewrite may take on
// its file system at the most: its rescue and its new content.
std::uint64_t RewriteBytes(const Prepared& prepared);

// The rewrite's message, as CompRec prints it.
void ReportRewrite(const char* path, const Prepared& prepared,
                   const format::inplace::Result& r);

// In the file's turn, CompRec from what PrepareRec found, on this thread:
// TurnOf, and the same message and rewrite as CompRec, its signals
// deferred. Gives false, having printed and done nothing, for kRedo.
bool FinishRec(const char* path, int fd, const Prepared& prepared);

// The engine's sink: appends count bytes to the output area, or refuses the
// whole piece with kNoRoom when it does not fit.
int WriteFn(const std::uint8_t* bytes, int count);

// Copies one piece that the engine hands to WriteFn. The pieces are small (a
// match token, up to 32 literals behind their count, or both), and a library
// call for each cost a twentieth of the time on text: pieces of up to 64
// bytes are moved as two fixed-size copies that overlap in the middle.
inline void CopyPiece(std::uint8_t* to, const std::uint8_t* from, int count) {
  auto two = [&]<int N>() {
    std::memcpy(to, from, N);
    std::memcpy(to + count - N, from + count - N, N);
  };
  if (count > 64) {
    std::memcpy(to, from, static_cast<std::size_t>(count));
  } else if (count >= 32) {
    two.template operator()<32>();
  } else if (count >= 16) {
    two.template operator()<16>();
  } else if (count >= 8) {
    two.template operator()<8>();
  } else if (count >= 4) {
    two.template operator()<4>();
  } else if (count > 0) {
    to[0] = from[0];
    to[count / 2] = from[count / 2];
    to[count - 1] = from[count - 1];
  }
}

// The error text of this program: the error number in decimal, nothing else.
// The text stays valid until the next call.
const char* ErrorText(int errnum);

}  // namespace reccomp

#endif  // RECCOMP_COMPREC_H_
