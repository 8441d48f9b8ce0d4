// The command line of ruvolt: options, then every remaining argument is a
// file to compress in place.
#ifndef RECCOMP_RUVOLT_H_
#define RECCOMP_RUVOLT_H_

namespace reccomp {

// main's result after the usage lines; its low eight bits are all zero, so
// the exit status is 0 as after a full run.
inline constexpr int kUsage = -0x20000;

// Parses the options and compresses each named file. Every message goes to
// the standard output; a failure with one file never stops the run.
int RuvoltMain(int argc, char* argv[]);

}  // namespace reccomp

#endif  // RECCOMP_RUVOLT_H_
