// btfdump's command line as users of such tools expect it, one row per
// habit: the real program in a fresh scratch directory, its standard
// output, standard error and exit status, and what it leaves in the
// directory (nothing at all when the command line is wrong).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btron_version.h"
#include "tests/programs.h"

namespace {

using fixtures::Bytes;
using fixtures::RunResult;
using fixtures::Str;
using fixtures::TempDir;

const std::string kHelp =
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

std::string Bad(const std::string& error) {
  return "btfdump: " + error + "\nTry 'btfdump --help' for more information.\n";
}

// Every file and link under the directory, by its path within it.
std::set<std::string> Tree(const TempDir& dir) {
  std::set<std::string> out;
  const std::filesystem::path top = dir.work();
  for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
    if (!e.is_directory() || e.is_symlink()) {
      out.insert(std::filesystem::relative(e.path(), top).string());
    }
  }
  return out;
}

// a.btf holds one data record "xyz"; t.rec is 17 bytes "a" compressed,
// sub/t.rec 40 bytes "b"; old/ holds an output of a.btf from before, lnk/
// a link where it would go; out/ is empty.
void MakeFixture(const TempDir& dir) {
  dir.Write("f", Str("xyz"));
  ASSERT_EQ(fixtures::RunVostic(dir, {"-oa.btf", "1.0.f"}).status, 0);
  ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0755), 0);
  dir.Write("t.rec", Bytes(17, 'a'));
  dir.Write("sub/t.rec", Bytes(40, 'b'));
  ASSERT_EQ(fixtures::RunRuvolt(dir, {"t.rec", "sub/t.rec"}).out, "");
  ASSERT_EQ(dir.Read("t.rec").size(), 21u);
  dir.Write("empty", {});
  dir.Write("plain", Str("hello\n"));
  for (const char* d : {"out", "old", "lnk"}) {
    ASSERT_EQ(mkdir(dir.Path(d).c_str(), 0755), 0);
  }
  dir.Write("old/a.btf.1.0.dat", Str("old"));
  ASSERT_EQ(symlink("../target", dir.Path("lnk/a.btf.1.0.dat").c_str()), 0);
}

struct Row {
  const char* habit;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  std::set<std::string> made = {};  // new files and links
  std::map<std::string, std::string> contents = {};
};

TEST(BtfdumpCliTest, EveryHabit) {
  const std::string wrote_a = "wrote out/a.btf.1.0.dat (3 bytes)\n";
  const std::set<std::string> made_a = {"out/a.btf.1.0.dat"};
  const std::string cannot_open =
      ": cannot open (" + std::string(std::strerror(ENOENT)) + ")\n";
  const Row rows[] = {
      // --help and -h: the help on standard output, status 0, whatever
      // else the line holds.
      {"--help", {"--help"}, 0, kHelp, "", {}, {}},
      {"-h", {"-h"}, 0, kHelp, "", {}, {}},
      {"--help answers a bad line", {"lst", "a.btf", "--help"}, 0, kHelp, ""},
      {"--version", {"--version"}, 0, "btfdump " BTRON_VERSION "\n", ""},

      // Options anywhere on the line, before or after the command and the
      // files; "--" ends them.
      {"option after a file",
       {"test", "plain", "--plain-ok", "a.btf"},
       0,
       "plain: plain, not compressed\na.btf: OK\n",
       ""},
      {"option before the command",
       {"--plain-ok", "test", "empty"},
       0,
       "empty: empty, not compressed\n",
       ""},
      {"-- ends the options",
       {"test", "--", "--plain-ok"},
       1,
       "--plain-ok" + cannot_open,
       ""},

      // Values attached or apart, short or long, bundled.
      {"-dDIR", {"extract", "-dout", "a.btf"}, 0, wrote_a, "", made_a},
      {"-d DIR after the file",
       {"extract", "a.btf", "-d", "out"},
       0,
       wrote_a,
       "",
       made_a},
      {"--dir=DIR", {"extract", "--dir=out", "a.btf"}, 0, wrote_a, "", made_a},
      {"--dir DIR",
       {"extract", "--dir", "out", "a.btf"},
       0,
       wrote_a,
       "",
       made_a},
      {"bundled -fdDIR",
       {"extract", "-fdout", "a.btf"},
       0,
       wrote_a,
       "",
       made_a},

      // The word at fault named, a hint to --help, status 2.
      {"unknown command",
       {"lst", "a.btf"},
       2,
       "",
       Bad("unknown command 'lst'")},
      {"no command", {"--json"}, 2, "", Bad("no command given")},
      {"no file", {"test", "--plain-ok"}, 2, "", Bad("test needs a FILE")},
      {"unknown short option",
       {"list", "-x", "a.btf"},
       2,
       "",
       Bad("unknown option '-x'")},
      {"unknown long option",
       {"list", "a.btf", "--jsn"},
       2,
       "",
       Bad("unknown option '--jsn'")},
      {"a value where none goes",
       {"list", "--json=yes", "a.btf"},
       2,
       "",
       Bad("option '--json' takes no value")},
      {"an option of another command",
       {"extract", "--json", "a.btf"},
       2,
       "",
       Bad("option '--json' is for list and test only")},
      {"--plain-ok outside test and restore",
       {"list", "--plain-ok", "a.btf"},
       2,
       "",
       Bad("option '--plain-ok' is for test and restore only")},
      {"a word that cannot be printed",
       {"l\x1bst", "a.btf"},
       2,
       "",
       Bad("unknown command 'l\\x1bst'")},

      // Nothing is written before the whole line is checked.
      {"-d without its value after the files",
       {"extract", "a.btf", "t.rec", "-d"},
       2,
       "",
       Bad("option '-d' needs a value")},
      {"an unknown option after the files",
       {"extract", "a.btf", "t.rec", "--frce"},
       2,
       "",
       Bad("unknown option '--frce'")},
      {"a DIR that is not there",
       {"extract", "a.btf", "t.rec", "-d", "none"},
       1,
       "",
       "btfdump: none" + cannot_open},

      // Two inputs never share an output.
      {"inputs of one name",
       {"extract", "-d", "out", "t.rec", "sub/t.rec", "t.rec"},
       0,
       "wrote out/t.rec.dec (17 bytes)\n"
       "wrote out/t.rec~2.dec (40 bytes)\n"
       "wrote out/t.rec~3.dec (17 bytes)\n",
       "",
       {"out/t.rec.dec", "out/t.rec~2.dec", "out/t.rec~3.dec"},
       {{"out/t.rec~2.dec", std::string(40, 'b')}}},

      // An existing file is refused with a hint, and --force replaces it
      // (a link with a file, never writing through it).
      {"an existing output",
       {"extract", "-d", "old", "a.btf"},
       1,
       "",
       "btfdump: old/a.btf.1.0.dat: already exists, not overwritten "
       "(--force replaces it)\n",
       {},
       {{"old/a.btf.1.0.dat", "old"}}},
      {"--force",
       {"extract", "--force", "-d", "old", "a.btf"},
       0,
       "wrote old/a.btf.1.0.dat (3 bytes)\n",
       "",
       {},
       {{"old/a.btf.1.0.dat", "xyz"}}},
      {"--force over a link",
       {"extract", "-f", "-dlnk", "a.btf"},
       0,
       "wrote lnk/a.btf.1.0.dat (3 bytes)\n",
       "",
       {},
       {{"lnk/a.btf.1.0.dat", "xyz"}}},

      // An empty file is called empty; sizes show the header.
      {"empty file", {"list", "empty"}, 1, "", "btfdump: empty: empty file\n"},
      {"sizes with the header",
       {"list", "t.rec"},
       0,
       "t.rec: record file, normal magic, content 17 bytes, stored 21 = 16 "
       "header + 5 stream, ratio 123%\n",
       ""},

      // restore: the way back from ruvolt, in place; what ruvolt left plain
      // passes with --plain-ok.
      {"restore",
       {"restore", "t.rec", "plain", "--plain-ok"},
       0,
       "t.rec: restored, 21 --> 17 bytes\nplain: plain, not compressed\n",
       "",
       {},
       {{"t.rec", std::string(17, 'a')}}},

      // Exit status 1 when a file fails, the others still told.
      {"a failed file",
       {"test", "plain", "empty", "a.btf"},
       1,
       "plain: neither a BTF file nor a compressed record file\n"
       "empty: empty file\n"
       "a.btf: OK\n",
       ""},
  };
  for (const Row& row : rows) {
    TempDir dir;
    MakeFixture(dir);
    const std::set<std::string> before = Tree(dir);
    const RunResult r = fixtures::RunBtfdump(dir, row.args);
    EXPECT_EQ(r.status, row.status) << row.habit;
    EXPECT_EQ(r.out, row.out) << row.habit;
    EXPECT_EQ(r.err, row.err) << row.habit;
    std::set<std::string> made;
    for (const std::string& p : Tree(dir)) {
      if (!before.contains(p)) made.insert(p);
    }
    EXPECT_EQ(made, row.made) << row.habit;
    for (const auto& [path, text] : row.contents) {
      EXPECT_EQ(dir.Read(path), Str(text)) << row.habit << ": " << path;
      struct stat st;
      ASSERT_EQ(lstat(dir.Path(path).c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << row.habit << ": " << path;
    }
    EXPECT_FALSE(dir.Exists("target")) << row.habit;
  }
}

}  // namespace
