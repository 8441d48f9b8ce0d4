// Reading the command line: options are taken wherever they stand, the
// first other word is the command and the rest are files.
#include "dump/cmdline.h"

#include <cstddef>
#include <optional>
#include <string_view>

#include "dump/text.h"

namespace dump {

// Turns argv into a ParsedArgs in two passes over the words. The first walks argv once, applies
// each option to the Options as it is met and sets the other words aside; the second names the
// command and checks that the options given belong to it. That check has to wait because an option
// may stand before its command, so the spelling of each option is remembered until then. The
// Parser's outcome stays kBad until help, version or a complete command replaces it, and a parser
// serves for one run, since its result is moved out.
const char kHelpText[] =
    "usage: btfdump list [--json] FILE...\n"
    "       btfdump test [--json] [--plain-ok] FILE...\n"
    "       btfdump extract [-d DIR] [--force] FILE...\n"
    "       btfdump restore [--plain-ok] FILE...\n"
    "       btfdump recover FILE...\n"
    "       btfdump --help | --version\n"
    "Checks the BTF files that vostic writes and the compressed record files\n"
    "that ruvolt writes.\n"
    "\n"
    "commands:\n"
    "  list     what each file holds: entries and records, or the record\n"
    "           file's header\n"
    "  test     \"FILE: OK\", or what is wrong and its byte offset\n"
    "  extract  each data record's body, or a record file's content, as new\n"
    "           files in DIR\n"
    "  restore  a compressed record file back to its content, in place\n"
    "  recover  finishes or undoes a rewrite of ruvolt that was interrupted\n"
    "\n"
    "options:\n"
    "  -d, --dir=DIR  extract into DIR (it must exist), not the current one\n"
    "  -f, --force    extract over files that exist, replacing them\n"
    "      --json     list and test: one JSON document on standard output\n"
    "      --plain-ok test and restore: a file that ruvolt did not compress\n"
    "                 (neither kind for test, no record file for restore)\n"
    "                 passes\n"
    "  -h, --help     this text\n"
    "      --version  the version\n"
    "Options may stand anywhere; a FILE that begins with - follows --.\n"
    "Exit status: 0 when every file passed, 1 when one did not, 2 for a bad\n"
    "command line.\n";

namespace {

enum class Opt { kDir, kForce, kJson, kPlainOk, kHelp, kVersion };

struct OptSpec {
  Opt opt;
  char short_name;  // 0: none
  const char* long_name;
  bool takes_value;
};

// Both lookups and the value rules read this table, while the effect of an option is in Take. A
// new option needs a row here, a case there and, if it suits only some commands, a field in Seen
// and a check in Finish.
constexpr OptSpec kOpts[] = {
    {Opt::kDir, 'd', "dir", true},    {Opt::kForce, 'f', "force", false},
    {Opt::kJson, 0, "json", false},   {Opt::kPlainOk, 0, "plain-ok", false},
    {Opt::kHelp, 'h', "help", false}, {Opt::kVersion, 0, "version", false},
};

// The test for 0 keeps rows without a short name from matching a zero character.
const OptSpec* ByShort(char c) {
  for (const OptSpec& s : kOpts) {
    if (s.short_name != 0 && s.short_name == c) return &s;
  }
  return nullptr;
}

// The whole name must match, so an abbreviation such as --forc is unknown.
const OptSpec* ByLong(std::string_view name) {
  for (const OptSpec& s : kOpts) {
    if (name == s.long_name) return &s;
  }
  return nullptr;
}

std::string Quoted(std::string_view word) {
  std::string out = "'";
  out += Escape(word);
  out += '\'';
  return out;
}

// The options given, with the spelling that each was first given in, for
// the message that says it does not belong to the command.
struct Seen {
  // Empty means not given; a spelling holds at least its dash, so the two cannot be confused.
  std::string dir, force, json, plain_ok;
};

class Parser {
 public:
  Parser(int argc, char** argv) : argc_(argc), argv_(argv) {}

  ParsedArgs Run() {
    std::vector<std::string> words;
    bool options_end = false;
    // The index is a member because NextWord moves it on when an option takes the following word
    // as its value.
    for (i_ = 1; i_ < argc_; ++i_) {
      const std::string_view arg = argv_[i_];
      // The size test comes before arg[0] is read, so an empty argument is a plain word, and so is
      // a lone "-". After "--" everything is a word, even a second "--".
      if (options_end || arg.size() < 2 || arg[0] != '-') {
        words.emplace_back(arg);
      } else if (arg == "--") {
        options_end = true;
      } else if (arg[1] == '-') {
        if (!Long(arg.substr(2))) return std::move(out_);
      } else {
        if (!Shorts(arg.substr(1))) return std::move(out_);
      }
      // Asked after each argument, so "--help --bogus" gives the help, while "--bogus --help" has
      // already stopped at the unknown option.
      if (Answered()) return std::move(out_);
    }
    return Finish(std::move(words));
  }

 private:
  // --name or --name=value.
  bool Long(std::string_view body) {
    // Split at the first "=", so "--dir=a=b" gives the name dir and the value "a=b". Without one,
    // find returns npos and substr takes the whole body as the name.
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const std::string spelled = "--" + std::string(name);
    const OptSpec* s = ByLong(name);
    if (s == nullptr) return Bad("unknown option " + Quoted(spelled));
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
      // Even "--force=" is refused: what counts is that "=" is there, not that something follows
      // it.
      if (!s->takes_value) {
        return Bad("option " + Quoted(spelled) + " takes no value");
      }
      value = std::string(body.substr(eq + 1));
    } else if (s->takes_value) {
      // The next word is taken whatever it looks like: "--dir --json" extracts into a directory
      // called "--json" and does not turn JSON on.
      if (!NextWord(&value)) return NeedsValue(spelled);
    }
    return Take(*s, spelled, value);
  }

  // -abc: each letter an option; one that takes a value takes the rest of
  // the word, or the next word when it is the last.
  bool Shorts(std::string_view letters) {
    for (std::size_t k = 0; k < letters.size(); ++k) {
      const std::string spelled = std::string("-") + letters[k];
      const OptSpec* s = ByShort(letters[k]);
      if (s == nullptr) return Bad("unknown option " + Quoted(spelled));
      std::optional<std::string> value;
      if (s->takes_value) {
        // In "-fdout" the f is applied first, then d takes "out". An "=" is not special here, so
        // "-d=out" gives the value "=out".
        if (k + 1 < letters.size()) {
          value = std::string(letters.substr(k + 1));
        } else if (!NextWord(&value)) {
          return NeedsValue(spelled);
        }
        return Take(*s, spelled, value);
      }
      if (!Take(*s, spelled, value)) return false;
      // Stops before the remaining letters are judged: "-hx" answers with the help, though x is no
      // option. True is returned because nothing is wrong; Run then sees the answer itself.
      if (Answered()) return true;
    }
    return true;
  }

  // --help or --version has been met.
  bool Answered() const {
    return out_.outcome == ParsedArgs::Outcome::kHelp ||
           out_.outcome == ParsedArgs::Outcome::kVersion;
  }

  // Moves i_ onto the word it takes, so that the loop in Run passes over it and does not read it
  // again as an option or a file.
  bool NextWord(std::optional<std::string>* value) {
    if (i_ + 1 >= argc_) return false;
    *value = argv_[++i_];
    return true;
  }

  bool NeedsValue(const std::string& spelled) {
    return Bad("option " + Quoted(spelled) + " needs a value");
  }

  // The callers set value for each option whose row says takes_value, which is why kDir may
  // dereference it unasked.
  bool Take(const OptSpec& s, const std::string& spelled,
            const std::optional<std::string>& value) {
    Options& o = out_.options;
    switch (s.opt) {
      case Opt::kDir:
        // Reached by "--dir=" or an empty next word. An empty dir stands for the current directory
        // in Options, so it must not come from a value the user gave.
        if (value->empty()) {
          return Bad("option " + Quoted(spelled) + " needs a directory");
        }
        // The last directory wins but the first spelling is kept: "-d a --dir=b" leaves dir as "b"
        // and a complaint would name '-d'.
        o.dir = *value;
        Note(&seen_.dir, spelled);
        break;
      case Opt::kForce:
        o.force = true;
        Note(&seen_.force, spelled);
        break;
      case Opt::kJson:
        o.json = true;
        Note(&seen_.json, spelled);
        break;
      case Opt::kPlainOk:
        o.plain_ok = true;
        Note(&seen_.plain_ok, spelled);
        break;
      case Opt::kHelp:
        out_.outcome = ParsedArgs::Outcome::kHelp;
        break;
      case Opt::kVersion:
        out_.outcome = ParsedArgs::Outcome::kVersion;
        break;
    }
    return true;
  }

  static void Note(std::string* first, const std::string& spelled) {
    if (first->empty()) *first = spelled;
  }

  // Returns false so that a caller can record the error and report failure in one statement.
  bool Bad(std::string error) {
    out_.outcome = ParsedArgs::Outcome::kBad;
    out_.error = std::move(error);
    return false;
  }

  // Takes the words by value; cmd refers into them and is still used for the message about a
  // missing FILE.
  ParsedArgs Finish(std::vector<std::string> words) {
    Options& o = out_.options;
    if (words.empty()) {
      Bad("no command given");
      return std::move(out_);
    }
    const std::string& cmd = words.front();
    if (cmd == "list") {
      o.command = Command::kList;
    } else if (cmd == "test") {
      o.command = Command::kTest;
    } else if (cmd == "extract") {
      o.command = Command::kExtract;
    } else if (cmd == "restore") {
      o.command = Command::kRestore;
    } else if (cmd == "recover") {
      o.command = Command::kRecover;
    } else {
      Bad("unknown command " + Quoted(cmd));
      return std::move(out_);
    }
    // These three flags say which commands accept which options. A command in none of the groups,
    // as recover is, refuses all four.
    const bool extract = o.command == Command::kExtract;
    const bool list_or_test =
        o.command == Command::kList || o.command == Command::kTest;
    const bool test_or_restore =
        o.command == Command::kTest || o.command == Command::kRestore;
    // Checked in this fixed order, not in the order typed: "list -f -d x" complains about '-d'.
    // Only the first complaint is kept.
    if (!extract && !Belongs(seen_.dir, "extract")) return std::move(out_);
    if (!extract && !Belongs(seen_.force, "extract")) return std::move(out_);
    if (!list_or_test && !Belongs(seen_.json, "list and test")) {
      return std::move(out_);
    }
    if (!test_or_restore && !Belongs(seen_.plain_ok, "test and restore")) {
      return std::move(out_);
    }
    // Comes after the option checks, so "list -f" with no file is told about '-f' first.
    if (words.size() == 1) {
      Bad(cmd + " needs a FILE");
      return std::move(out_);
    }
    o.files.assign(words.begin() + 1, words.end());
    out_.outcome = ParsedArgs::Outcome::kRun;
    return std::move(out_);
  }

  // False, with the message, when an option of other commands was given.
  bool Belongs(const std::string& spelled, const char* commands) {
    // An option not given fits every command. Otherwise "test --force a" yields "option '--force'
    // is for extract only".
    if (spelled.empty()) return true;
    return Bad("option " + Quoted(spelled) + " is for " + commands + " only");
  }

  int argc_;
  char** argv_;
  int i_ = 1;
  ParsedArgs out_;
  Seen seen_;
};

}  // namespace

ParsedArgs ParseArgs(int argc, char** argv) { return Parser(argc, argv).Run(); }

}  // namespace dump
