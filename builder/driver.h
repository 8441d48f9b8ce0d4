// vostic's run: the module state of one process, the output and input
// routines shared with the nested-file merge, the error exit and the
// verbose size line.
#ifndef BUILDER_DRIVER_H_
#define BUILDER_DRIVER_H_

#include <cstdint>

#include "builder/files.h"
#include "compress/compress.h"

namespace builder {

// Error codes of erexit. -1 to -9 are the numbered exits; the others
// refuse what the fixed buffers and the 32-bit counts cannot hold.
enum : int {
  kCantCreate = -1,    // the output cannot be opened, or is an input
  kCantWrite = -2,     // a write, flush or close of the output failed
  kBadFormat = -3,     // an object argument breaks its grammar
  kCantRead = -4,      // an input cannot be opened or read
  kBadRecType = -5,    // a data argument's rtype is 0 or above 31
  kNotBtron = -6,      // a nested file's mark or fmark is wrong
  kNestCompac = -7,    // a nested file's entry is compacted
  kBadRecord = -8,     // a nested file's record lengths do not fit
  kTooManyFiles = -9,  // no more file numbers
  kTooLong = -10,      // a text longer than 255 characters
  kTooLarge = -11,     // a size beyond 2^31 - 1 bytes
};

// Sizes, counts and output positions are signed 32-bit: no data file,
// plain record stream or output file may exceed this many bytes.
inline constexpr int kMaxSize = 0x7FFFFFFF;
inline constexpr int kCopySize = 4096;
inline constexpr int kPathSize = 256;

// Module state, one set per process.
extern int atype;
extern int verbose;
extern int compac;
extern int fnum;  // the last file number handed out
extern int olen;  // bytes of the current record stream written
extern int bcnt;  // bytes written to the output in all
extern int fcnt;  // file entries written
extern char ofn[kPathSize];
extern char bfn[kPathSize];
extern char ifn[kPathSize];
extern InFile ifp;
extern OutFile ofp;
extern std::uint8_t dbuf[kCopySize];
// Large, so static: one stream at a time, started afresh per entry.
extern compress::Compressor engine;

// Prints the usage text and exits with status 0.
[[noreturn]] void usage();

// Prints the message of code with name, closes the input and the output,
// removes the output if it is a regular file this run created or emptied,
// and exits with status 255.
[[noreturn]] void erexit(int code, const char* name);

// Called by erexit in place of exiting, once all the above is done, with
// the exit status; it must not return (a fuzz target throws back to its
// caller). Null, as in the program, exits.
using ExitHook = void (*)(int status);
extern ExitHook exit_hook;

// The verbose size line of one record stream.
void prTotal(int stored, int plain);

// The byte sink of every record stream: count > 0 writes, count <= 0
// flushes. Failures end the run; the result is always 0.
int wrfile(const std::uint8_t* bytes, int count);

// Overwrites count bytes at offset, counting nothing.
void pos_wrfile(const std::uint8_t* bytes, int count, int offset);

// Reads exactly count bytes of the current input, or ends the run.
int rdfile(std::uint8_t* bytes, int count);

// Passes size bytes of the current input through the engine, kCopySize at a
// time through dbuf.
void CopyBody(int size);

// Writes olen + 140, the entry's final flen, at the header offset.
void PatchFlen(int header_offset);

// Opens path as the current input (a regular file that is not the output),
// or ends the run naming path.
void OpenInput(const char* path);

// Makes ofn ready for writing: opens it, refuses the run if any input named
// by the object arguments is that same file, and only then empties it.
// From here on an interrupt removes the output as an error does.
void CreateOutput(char* const* objects, int count);

// Every catchable signal whose default action ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGXCPU, the real-time ones,
// ...) removes a removable output and then ends the process by the same
// signal; one ignored at the start stays ignored.
void InstallSignalHandlers();

// The whole run; gives the exit status of a successful one.
int Run(int argc, char** argv);

}  // namespace builder

#endif  // BUILDER_DRIVER_H_
