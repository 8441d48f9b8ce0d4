// The command line of btfdump, read whole before anything else is done:
// one command word, the files, and options anywhere among them (GNU style:
// "--" ends the options; short options may be bundled and take their value
// attached or as the next word; long ones take it after "=" or as the next
// word).
#ifndef DUMP_CMDLINE_H_
#define DUMP_CMDLINE_H_

#include <string>
#include <vector>

namespace dump {

enum class Command { kList, kTest, kExtract, kRecover, kRestore };

struct Options {
  Command command = Command::kList;
  std::vector<std::string> files;
  std::string dir;        // extract -d; empty: the current directory
  bool force = false;     // extract --force
  bool json = false;      // list, test --json
  bool plain_ok = false;  // test, restore --plain-ok
};

struct ParsedArgs {
  enum class Outcome { kRun, kHelp, kVersion, kBad };
  Outcome outcome = Outcome::kBad;
  Options options;
  // For kBad: what is wrong, without the program's name ("unknown command
  // 'lst'").
  std::string error;
};

// Reads argv[1..argc-1]. --help or --version ends the reading where it
// stands, so that it answers whatever follows; the first fault does too.
ParsedArgs ParseArgs(int argc, char** argv);

// The text of --help.
extern const char kHelpText[];

}  // namespace dump

#endif  // DUMP_CMDLINE_H_
