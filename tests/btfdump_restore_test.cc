// btfdump restore, the way back from ruvolt: the round trip through both
// real programs gives back the exact bytes in the same inode with the same
// mode and links; a file that is no record file is left alone; and the
// rewrite keeps ruvolt's guarantees, through the test build btfdump_hooked
// that stops itself inside it: a kill at any point is recovered by
// `btfdump recover` without loss, a signal waits until the file is whole,
// a writer racing the run makes it leave the file alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "format/inplace.h"
#include "tests/ruvolt_fixtures.h"

namespace ruvolt_test {
namespace {

using program_run::Process;

struct Case {
  const char* name;
  Bytes content;
  bool sysproc = false;
};
using ruvolt_test::PrintTo;

// Text shrinks a lot, mixed content little, 17 bytes grow to 21 (the
// restore shrinks the file), and the system-process magic.
std::vector<Case> Cases() {
  return {
      {"Text", Text(60000)},
      {"Mixed", Join({Random(3000, 5), Text(30000, 2), Random(3000, 6),
                      Text(30000, 3)})},
      {"Seventeen", kSeventeen},
      {"SysProc", Text(5000, 9), true},
  };
}

struct FileId {
  ino_t inode = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

FileId IdOf(const std::filesystem::path& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mode, st.st_nlink, st.st_uid, st.st_gid};
}

void ExpectSameFile(const FileId& a, const FileId& b) {
  EXPECT_EQ(a.inode, b.inode);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.links, b.links);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
}

class RestoreTest : public RuvoltTest {
 protected:
  RunResult Btfdump(const std::vector<std::string>& args) {
    return program_run::RunProgram(fixtures::kBtfdump, dir_.string(), args);
  }
  bool Exists(const std::string& name) const {
    struct stat st;
    return lstat((dir_ / name).c_str(), &st) == 0;
  }
  // f holds c's content, compressed by the real ruvolt.
  void Compress(const Case& c) {
    Write("f", c.content);
    EXPECT_EQ(Run(c.sysproc ? std::vector<std::string>{"-s", "f"}
                            : std::vector<std::string>{"f"}),
              "");
    ASSERT_TRUE(IsRecordOf(Read("f"), c.content, c.sysproc));
  }
};

TEST_F(RestoreTest, TheRoundTripGivesTheFileBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Write("f", c.content);
    ASSERT_EQ(chmod((dir_ / "f").c_str(), 0640), 0);
    ASSERT_EQ(link((dir_ / "f").c_str(), (dir_ / "g").c_str()), 0);
    const FileId before = IdOf(dir_ / "f");
    ASSERT_NO_FATAL_FAILURE(Compress(c));
    const std::size_t stored = Read("f").size();

    const RunResult r = Btfdump({"restore", "f"});
    EXPECT_EQ(r.status, 0) << r.Describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "f: restored, " + std::to_string(stored) + " --> " +
                         std::to_string(c.content.size()) + " bytes\n");
    EXPECT_EQ(Read("f"), c.content);
    EXPECT_EQ(Read("g"), c.content);  // the other link sees the same file
    ExpectSameFile(IdOf(dir_ / "f"), before);
    EXPECT_EQ(Names(), (std::vector<std::string>{"f", "g"})) << "no rescue";
    // Once restored it is plain: ruvolt takes it again as it took it first.
    EXPECT_EQ(Btfdump({"restore", "--plain-ok", "f"}).out,
              "f: plain, not compressed\n");
  }
}

// Every file that is no sound record file stays as it was, told with the
// reason; --plain-ok lets through those that ruvolt leaves so.
TEST_F(RestoreTest, WhatIsNoRecordFileIsLeftAlone) {
  Write("plain", Of("hello\n"));
  Write("empty", {});
  Write("f", Text(3000));
  ASSERT_EQ(Run({"f"}), "");
  Bytes bad = Read("f");
  bad[12] ^= 1;  // the content size one off
  Write("bad", bad);
  Write("cut", Bytes(bad.begin(), bad.begin() + 14));
  // vostic's smallest BTF file: a none record only.
  ASSERT_EQ(program_run::RunProgram(fixtures::kVostic, dir_.string(),
                                    {"-ob.btf", "N"})
                .status,
            0);
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  const std::vector<std::string> names = Names();
  std::vector<Bytes> before;
  for (const char* n : {"plain", "empty", "bad", "cut", "b.btf"}) {
    before.push_back(Read(n));
  }
  const std::string left = ": left alone\n";
  const struct {
    const char* file;
    std::string told;        // without --plain-ok
    std::string told_plain;  // with it; empty: as without
  } cases[] = {
      {"plain", "neither a BTF file nor a compressed record file" + left,
       "plain, not compressed\n"},
      {"empty", "empty file" + left, "empty, not compressed\n"},
      {"b.btf", "a BTF file, not a compressed record file" + left,
       "BTF file, not compressed\n"},
      {"bad",
       "stream decodes to 3000 bytes, content size says 3001 at offset 12" +
           left,
       ""},
      {"cut", "file ends inside the content size at offset 12" + left, ""},
      {"sub", "not a regular file\n", ""},
      {"fifo", "not a regular file\n", ""},
      {"/dev/null", "not a regular file\n", ""},
      {"missing", "cannot open (" + std::string(std::strerror(ENOENT)) + ")\n",
       ""},
  };
  for (const auto& c : cases) {
    for (const bool plain_ok : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (plain_ok ? " --plain-ok" : ""));
      const RunResult r = plain_ok ? Btfdump({"restore", "--plain-ok", c.file})
                                   : Btfdump({"restore", c.file});
      const std::string& told =
          plain_ok && !c.told_plain.empty() ? c.told_plain : c.told;
      EXPECT_EQ(r.out, std::string(c.file) + ": " + told);
      EXPECT_EQ(r.status, plain_ok && !c.told_plain.empty() ? 0 : 1);
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(Names(), names);
  std::size_t i = 0;
  for (const char* n : {"plain", "empty", "bad", "cut", "b.btf"}) {
    EXPECT_EQ(Read(n), before[i++]) << n;
  }
}

// A file whose earlier rewrite was interrupted is left to recover, which
// needs it as it is.
TEST_F(RestoreTest, AnInterruptedRewriteComesFirst) {
  ASSERT_NO_FATAL_FAILURE(Compress(Cases()[0]));
  const Bytes record = Read("f");
  const std::string rescue = ".f.rescue";
  Write(rescue, Of("whatever"));
  const RunResult r = Btfdump({"restore", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "f: interrupted rewrite, run btfdump recover\n");
  EXPECT_EQ(Read("f"), record);
  EXPECT_EQ(Read(rescue), Of("whatever"));
}

// Runs btfdump_hooked `args` in dir until it stops at `point` of its
// rewrite; the caller goes on from there.
void StopAt(std::optional<Process>* run, const std::filesystem::path& dir,
            const std::vector<std::string>& args, const std::string& point,
            std::size_t bytes) {
  RunSetup setup;
  setup.core_size = 0;
  setup.environment = fixtures::RuvoltStopsAt(point, bytes);
  run->emplace(fixtures::kBtfdumpHooked, dir.string(), args, setup);
  ASSERT_TRUE((*run)->WaitForStop())
      << "never stopped at " << point << ": " << (*run)->Wait().Describe();
}

class RestoreKillTest : public RestoreTest,
                        public testing::WithParamInterface<Case> {};

// Killed at every point of its rewrite, restore leaves the record file,
// the content, or a rescue from which recover makes one of them; restore
// run again then ends with the content. Never a byte lost.
TEST_P(RestoreKillTest, EveryPointIsRecoveredWithoutLoss) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Compress(c));
  const Bytes record = Read("f");
  const std::size_t length = c.content.size();
  struct Point {
    std::string at;
    std::size_t bytes;
  };
  std::vector<Point> points = {
      {"begin", 0},   {"rescuing", 0}, {"rescuing", 40}, {"rescued", 0},
      {"writing", 0}, {"writing", 1},  {"written", 0},   {"truncated", 0}};
  for (std::size_t i = 1; i < 8; ++i) {
    points.push_back({"writing", length * i / 8});
  }
  for (const Point& p : points) {
    SCOPED_TRACE(p.at + " " + std::to_string(p.bytes));
    Write("f", record);
    const FileId before = IdOf(dir_ / "f");
    std::optional<Process> run;
    ASSERT_NO_FATAL_FAILURE(
        StopAt(&run, dir_, {"restore", "f"}, p.at, p.bytes));
    kill(run->pid(), SIGKILL);
    EXPECT_EQ(run->Wait().status, -SIGKILL);

    const RunResult recover = Btfdump({"recover", "f"});
    EXPECT_EQ(recover.status, 0) << recover.out;
    // From the first byte of the rescue on, there is a rescue to use.
    if (p.at != "begin") {
      EXPECT_NE(recover.out, "f: nothing to recover\n");
    }
    const Bytes now = Read("f");
    EXPECT_TRUE(now == record || now == c.content)
        << "after " << recover.out << now.size() << " bytes";
    EXPECT_EQ(Names(), (std::vector<std::string>{"f"})) << "no rescue left";
    const RunResult again = Btfdump({"restore", "--plain-ok", "f"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(Read("f"), c.content);
    ExpectSameFile(IdOf(dir_ / "f"), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Contents, RestoreKillTest, testing::ValuesIn(Cases()),
                         CaseName<Case>);

// A signal that would end the run waits until the file is whole and its
// line is out, then ends it.
TEST_F(RestoreTest, SignalsWaitUntilTheFileIsWhole) {
  const Case c = Cases()[0];
  ASSERT_NO_FATAL_FAILURE(Compress(c));
  const Bytes record = Read("f");
  const std::string told = "f: restored, " + std::to_string(record.size()) +
                           " --> " + std::to_string(c.content.size()) +
                           " bytes\n";
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
    const program_run::SignalEnding ending = program_run::HowSignalEnds(sig);
    if (!ending.ends) continue;
    for (const char* point : {"rescued", "writing", "written"}) {
      SCOPED_TRACE(std::string(sigabbrev_np(sig)) + " at " + point);
      Write("f", record);
      std::optional<Process> run;
      ASSERT_NO_FATAL_FAILURE(
          StopAt(&run, dir_, {"restore", "f", "f"}, point, 4000));
      kill(run->pid(), sig);
      kill(run->pid(), SIGCONT);
      const RunResult r = run->Wait();
      EXPECT_EQ(r.status, -sig) << r.Describe();
      EXPECT_EQ(r.err, ending.epitaph);
      // The first f is restored and told; the second never looked at.
      EXPECT_EQ(r.out, told);
      EXPECT_EQ(Read("f"), c.content);
      EXPECT_EQ(Names(), (std::vector<std::string>{"f"}));
    }
  }
}

// A writer that changes the file after restore read it: the file is left
// as that writer made it.
TEST_F(RestoreTest, AWriterRacingTheRunIsNotOverwritten) {
  ASSERT_NO_FATAL_FAILURE(Compress(Cases()[0]));
  const Bytes record = Read("f");
  std::optional<Process> run;
  ASSERT_NO_FATAL_FAILURE(StopAt(&run, dir_, {"restore", "f"}, "begin", 0));
  {
    const int fd = open((dir_ / "f").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
  }
  kill(run->pid(), SIGCONT);
  const RunResult r = run->Wait();
  EXPECT_EQ(r.status, 1) << r.Describe();
  EXPECT_EQ(r.out, "f: changed while it was read: left alone\n");
  EXPECT_EQ(Read("f"), Join({record, Of("x")}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"f"}));
}

}  // namespace
}  // namespace ruvolt_test
