// ruvolt killed at any moment of its rewrite: at every point the file is
// its former self, a complete record of it, or turned back into one of them
// by `btfdump recover` from the rescue left beside it, without a byte lost;
// and the recovery on rescues that are cut short, damaged or not its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "format/inplace.h"
#include "tests/ruvolt_fixtures.h"

namespace ruvolt_test {
namespace {

using format::inplace::Recovery;
using program_run::Process;

const char* RecoveryName(Recovery r) {
  switch (r) {
    case Recovery::kNothing:
      return "nothing";
    case Recovery::kFinished:
      return "finished";
    case Recovery::kUndone:
      return "undone";
    case Recovery::kUntouched:
      return "untouched";
    case Recovery::kNotOurs:
      return "not ours";
    case Recovery::kMismatch:
      return "mismatch";
    case Recovery::kFailed:
      return "failed";
  }
  return "?";
}

ino_t Inode(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

RunResult Btfdump(const std::filesystem::path& dir,
                  const std::vector<std::string>& args) {
  return program_run::RunProgram(fixtures::kBtfdump, dir.string(), args);
}

// Runs ruvolt_hooked on `name` in dir until it stops at `point`, and kills
// it there.
testing::AssertionResult KillAt(const std::filesystem::path& dir,
                                const std::string& name,
                                const std::string& point, std::size_t bytes) {
  RunSetup setup;
  setup.environment = fixtures::RuvoltStopsAt(point, bytes);
  Process run(fixtures::kRuvoltHooked, dir.string(), {name}, setup);
  if (!run.WaitForStop()) {
    return testing::AssertionFailure()
           << "never stopped at " << point << ": " << run.Wait().Describe();
  }
  kill(run.pid(), SIGKILL);
  const RunResult r = run.Wait();
  if (r.status != -SIGKILL) {
    return testing::AssertionFailure() << r.Describe();
  }
  return testing::AssertionSuccess();
}

// --- killed at every point of the window -------------------------------------

struct KillCase {
  const char* name;
  Bytes content;
};
using ruvolt_test::PrintTo;

class KillTest : public RuvoltTest,
                 public testing::WithParamInterface<KillCase> {};

// A point of the window for a record over content, and what the recovery
// has to make of a kill there.
struct Point {
  std::string at;  // where ruvolt_hooked stops
  std::size_t bytes;
  Recovery expected;  // kNothing: the kill must leave the former file alone
};

// What `btfdump recover f` says of each outcome.
std::string Told(Recovery r) {
  switch (r) {
    case Recovery::kFinished:
      return "f: recovered: the rewrite is finished\n";
    case Recovery::kUndone:
      return "f: recovered: the rewrite is undone, the former content is "
             "back\n";
    case Recovery::kUntouched:
      return "f: recovered: the rewrite had not begun, the file is as it "
             "was\n";
    default:
      return "";
  }
}

std::vector<Point> PointsOfTheWindow(std::size_t size, std::size_t length) {
  const std::size_t rescue = 80 + std::min(size, length);
  std::vector<Point> points = {
      {"begin", 0, Recovery::kNothing},
      {"rescuing", 0, Recovery::kUntouched},
      {"rescuing", 5, Recovery::kUntouched},
      {"rescuing", 79, Recovery::kUntouched},
      {"rescuing", 80, Recovery::kUntouched},
      {"rescuing", rescue - 1, Recovery::kUntouched},
      {"rescued", 0, Recovery::kUndone},
  };
  // The record's first bytes (the header over the former content, the
  // lead that the rescue covers), then evenly through the rest.
  for (std::size_t k : {0u, 1u, 15u, 16u, 17u}) {
    if (k < length) points.push_back({"writing", k, Recovery::kUndone});
  }
  constexpr std::size_t kSteps = 24;
  for (std::size_t i = 1; i < kSteps; ++i) {
    points.push_back({"writing", length * i / kSteps, Recovery::kUndone});
  }
  points.push_back({"writing", length - 1, Recovery::kUndone});
  // The record is whole from here on; with the former tail still behind
  // it, Recover cuts the tail.
  points.push_back({"written", 0, Recovery::kFinished});
  points.push_back({"truncated", 0, Recovery::kFinished});
  return points;
}

TEST_P(KillTest, EveryPointIsRecoveredWithoutLoss) {
  const KillCase& c = GetParam();
  const std::string path = (dir_ / "f").string();
  const std::string rescue = format::inplace::RescuePath(path.c_str());
  Write("f", c.content);
  EXPECT_EQ(Run({"f"}), "");
  const std::size_t length = Read("f").size();
  ASSERT_TRUE(IsRecordOf(Read("f"), c.content, false));
  for (const Point& p : PointsOfTheWindow(c.content.size(), length)) {
    SCOPED_TRACE(p.at + " " + std::to_string(p.bytes) + " of " +
                 std::to_string(length) + " bytes");
    ASSERT_FALSE(Exists(rescue));
    Write("f", c.content);
    const ino_t inode = Inode(path);
    ASSERT_TRUE(KillAt(dir_, "f", p.at, p.bytes));

    if (p.expected == Recovery::kNothing) {
      EXPECT_FALSE(Exists(rescue));
      EXPECT_TRUE(IsFormer(Read("f"), c.content));
      continue;
    }
    ASSERT_TRUE(Exists(rescue));
    // Until it is recovered, ruvolt leaves the file as it is, and btfdump
    // tells what to do.
    const Bytes left = Read("f");
    EXPECT_EQ(Run({"f"}), "f: Can't Open " + Err(EEXIST) + "\n");
    EXPECT_EQ(Read("f"), left);
    const RunResult test = Btfdump(dir_, {"test", "f"});
    EXPECT_EQ(test.status, 1);
    EXPECT_EQ(test.out, "f: interrupted rewrite, run btfdump recover\n");

    const RunResult recover = Btfdump(dir_, {"recover", "f"});
    EXPECT_EQ(recover.status, 0) << recover.Describe();
    EXPECT_EQ(recover.out, Told(p.expected));
    EXPECT_EQ(recover.err, "");
    EXPECT_FALSE(Exists(rescue));
    EXPECT_EQ(Inode(path), inode);
    if (p.expected == Recovery::kFinished) {
      EXPECT_TRUE(IsRecordOf(Read("f"), c.content, false));
    } else {
      EXPECT_TRUE(IsFormer(Read("f"), c.content));
    }
    // Recovered once, there is nothing left to recover.
    const RunResult again = Btfdump(dir_, {"recover", "f"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "f: nothing to recover\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, KillTest,
    testing::Values(
        // The record is about a third of the content.
        KillCase{"Text", Text(60000)},
        // The record is barely shorter than the content: the lead of the
        // record over the content grows to kilobytes in the random part.
        KillCase{"Incompressible", Join({Random(200000, 3), Bytes(8192, 0)})},
        // Random and text in turn, random first.
        KillCase{"Mixed", Join({Random(3000, 5), Text(30000, 2),
                                Random(3000, 6), Text(30000, 3)})},
        // 17 bytes become 21: the file grows first.
        KillCase{"Grows", kSeventeen}),
    CaseName<KillCase>);

// --- rescues that Recover must not trust -------------------------------------

class RecoverTest : public RuvoltTest {
 protected:
  void SetUp() override {
    RuvoltTest::SetUp();
    path_ = (dir_ / "f").string();
    rescue_ = format::inplace::RescuePath(path_.c_str());
  }

  // Leaves f as its former self with a complete rescue beside it, as a
  // kill right after the rescue was written does.
  void KillAfterTheRescue() {
    Write("f", content_);
    ASSERT_TRUE(KillAt(dir_, "f", "rescued", 0));
    ASSERT_TRUE(Exists(rescue_));
  }

  void ExpectRecovery(Recovery expected) {
    const format::inplace::RecoverResult r =
        format::inplace::Recover(path_.c_str());
    EXPECT_STREQ(RecoveryName(r.outcome), RecoveryName(expected))
        << std::strerror(r.errnum);
  }

  std::string rescue_name() const {
    return std::filesystem::path(rescue_).filename();
  }

  std::string path_;
  std::string rescue_;
  const Bytes content_ = Text(20000, 7);
};

TEST_F(RecoverTest, TheRescueIsPrivateAndHoldsWhatTheRecordCovers) {
  ASSERT_NO_FATAL_FAILURE(KillAfterTheRescue());
  struct stat st = {};
  ASSERT_EQ(stat(rescue_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const Bytes kept = Read(rescue_name());
  ASSERT_GT(kept.size(), 80u);
  const Bytes saved(kept.begin() + 80, kept.end());
  EXPECT_EQ(saved, Bytes(content_.begin(),
                         content_.begin() +
                             static_cast<std::ptrdiff_t>(saved.size())));
  EXPECT_LT(saved.size(), content_.size() / 2) << "text compresses well";
}

TEST_F(RecoverTest, NoRescueIsNothingToDo) {
  Write("f", content_);
  ExpectRecovery(Recovery::kNothing);
  EXPECT_TRUE(Left("f", After::kUntouched, content_));
}

// A kill while the rescue was written: whatever of it is there, the file
// was never touched.
TEST_F(RecoverTest, ARescueCutShortIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(KillAfterTheRescue());
  const Bytes whole = Read(rescue_name());
  for (std::size_t keep :
       {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{79},
        std::size_t{80}, std::size_t{81}, whole.size() - 1}) {
    SCOPED_TRACE(keep);
    Write(rescue_name(),
          Bytes(whole.begin(),
                whole.begin() + static_cast<std::ptrdiff_t>(keep)));
    ExpectRecovery(Recovery::kUntouched);
    EXPECT_FALSE(Exists(rescue_));
    EXPECT_TRUE(Left("f", After::kUntouched, content_));
  }
}

// Neither the file nor the rescue is changed when the rescue cannot be
// trusted: a flipped byte, a rescue of another file, a file that someone
// changed since, a file of the user's that bears the name.
TEST_F(RecoverTest, WhatCannotBeTrustedIsLeftAlone) {
  struct Case {
    const char* name;
    std::size_t flip;   // a byte of the rescue to change; 0: none
    bool replace_file;  // a copy of the file put in its place (a new inode)
    std::size_t poke;   // a byte of the file that someone changed; 0: none
    Bytes append;       // bytes someone added to the file since
    Recovery expected;
  };
  const Case cases[] = {
      {"header byte", 20, false, 0, {}, Recovery::kNotOurs},
      {"saved byte", 100, false, 0, {}, Recovery::kNotOurs},
      {"another file", 0, true, 0, {}, Recovery::kNotOurs},
      {"appended since", 0, false, 0, {'x'}, Recovery::kMismatch},
      // Behind what the rescue holds: only the checksum shows it.
      {"tail changed since", 0, false, 19000, {}, Recovery::kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(KillAfterTheRescue());
    Bytes kept = Read(rescue_name());
    if (c.flip != 0) {
      kept[c.flip] ^= 0x40;
      Write(rescue_name(), kept);
    }
    Bytes file = content_;
    if (c.replace_file) {
      // Made while the file still exists, so that it has another inode.
      Write("f.copy", file);
      ASSERT_EQ(rename((dir_ / "f.copy").c_str(), path_.c_str()), 0);
    }
    if (c.poke != 0) file[c.poke] ^= 0x20;
    file.insert(file.end(), c.append.begin(), c.append.end());
    if (file != content_) Write("f", file);
    ExpectRecovery(c.expected);
    EXPECT_EQ(Read(rescue_name()), kept);
    EXPECT_EQ(Read("f"), file);
    ASSERT_EQ(unlink(rescue_.c_str()), 0);
  }
  Write(rescue_name(), Of("my notes"));
  ExpectRecovery(Recovery::kNotOurs);
  EXPECT_EQ(Read(rescue_name()), Of("my notes"));
}

// What btfdump tells when it leaves both alone, with status 1.
TEST_F(RecoverTest, BtfdumpTellsWhyItLeavesAFileAlone) {
  Write("f", content_);
  Write(rescue_name(), Of("my notes"));
  RunResult r = Btfdump(dir_, {"recover", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "f: .f.rescue is not a rescue of this file: both left alone\n");
  ASSERT_EQ(unlink(rescue_.c_str()), 0);

  ASSERT_NO_FATAL_FAILURE(KillAfterTheRescue());
  Write("f", Join({content_, Of("x")}));
  r = Btfdump(dir_, {"recover", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "f: changed since the rewrite was interrupted: it and .f.rescue "
            "left alone\n");
}

// --- ruvolt and rescue files -------------------------------------------------

// A rescue is not compressed by a later run over every file.
TEST_F(RecoverTest, RuvoltLeavesARescueAsItIs) {
  ASSERT_NO_FATAL_FAILURE(KillAfterTheRescue());
  const Bytes kept = Read(rescue_name());
  EXPECT_EQ(Run({"-v", rescue_name()}), rescue_name() + ": Unchanged\n");
  EXPECT_EQ(Read(rescue_name()), kept);
  ExpectRecovery(Recovery::kUndone);
  EXPECT_TRUE(IsFormer(Read("f"), content_));
}

// A name too long for its rescue's name: the rewrite goes on unguarded.
TEST_F(RecoverTest, WithoutARescueTheFileIsStillCompressed) {
  const std::string name(250, 'n');
  Write(name, content_);
  RunSetup setup;
  setup.environment = fixtures::RuvoltStopsAt("rescued");
  Process run(fixtures::kRuvoltHooked, dir_.string(), {name}, setup);
  ASSERT_TRUE(run.WaitForStop());
  EXPECT_EQ(Names(), std::vector<std::string>{name}) << "no rescue";
  kill(run.pid(), SIGCONT);
  const RunResult r = run.Wait();
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(IsRecordOf(Read(name), content_, false));
}

// A rescue that another rewrite made meanwhile: this one does not start.
TEST_F(RecoverTest, AnotherRewriteUnderWayIsLeftAlone) {
  Write("f", content_);
  Write(rescue_name(), Of("another run's"));
  const int fd = open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  const format::inplace::Result r = format::inplace::Replace(
      path_.c_str(), fd, st, content_, Of("new content"));
  close(fd);
  EXPECT_EQ(r.failure, format::inplace::Failure::kBusy);
  EXPECT_EQ(r.errnum, EEXIST);
  EXPECT_TRUE(Left("f", After::kUntouched, content_));
  EXPECT_EQ(Read(rescue_name()), Of("another run's"));
}

// --- the checksum ------------------------------------------------------------

// Every length through the four lanes, the 8-byte words and the tail: a
// change of one bit anywhere, or of the length, changes the sum.
TEST(ChecksumTest, SeesEveryByteAndTheLength) {
  const Bytes base = Random(100, 11);
  for (std::size_t n = 0; n <= base.size(); ++n) {
    const std::span<const std::uint8_t> bytes(base.data(), n);
    const std::uint64_t sum = format::inplace::Checksum(bytes);
    if (n > 0) {
      ASSERT_NE(format::inplace::Checksum(bytes.first(n - 1)), sum) << n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      Bytes changed(bytes.begin(), bytes.end());
      changed[i] ^= 0x01;
      ASSERT_NE(format::inplace::Checksum(changed), sum) << n << " " << i;
    }
  }
}

}  // namespace
}  // namespace ruvolt_test
