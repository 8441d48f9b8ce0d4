// ruvolt and the signals that end a run: during the rewrite they wait for
// the file to be a complete record; before it they end the run at once.
// Every such signal is sent at each point of the rewrite where the test
// build stops itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/ruvolt_fixtures.h"

namespace ruvolt_test {
namespace {

using program_run::Process;

// A megabyte of random bytes and a run of zeros: the record is barely
// shorter than the file, so the rewrite takes a while to write.
Bytes SlowToWrite() { return Join({Random(1 << 20, 3), Bytes(1 << 16, 0)}); }

class InterruptTest : public RuvoltTest,
                      public testing::WithParamInterface<int> {};

// The signal is sent as soon as the first record bytes show in the file. It
// must take effect only once the file is a complete record.
TEST_P(InterruptTest, DuringTheRewriteWaitsForItsEnd) {
  const int sig = GetParam();
  const Bytes former = SlowToWrite();
  const Bytes magic = Header(false, 0);
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    Write("f", former);
    const int fd = open((dir_ / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Process child(fixtures::kRuvolt, dir_.string(), {"f"});
    std::uint8_t first[4] = {};
    for (long polls = 0;; ++polls) {
      if (pread(fd, first, 4, 0) == 4 &&
          std::equal(first, first + 4, magic.begin())) {
        kill(child.pid(), sig);
        break;
      }
      if (polls % 256 == 0 && child.Ended()) {
        break;  // finished or failed before the rewrite was seen
      }
    }
    close(fd);
    const RunResult r = child.Wait();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(IsRecordOf(Read("f"), former, false)) << "signal " << sig;
    caught = r.status == -sig;
    if (!caught) {
      EXPECT_EQ(r.status, 0) << r.Describe();
    }
  }
  // Five misses in a row mean the signal never ends the run, not bad luck.
  EXPECT_TRUE(caught) << "signal " << sig << " sent during the rewrite "
                      << "never ended the run";
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

// Bytes the process has read so far, from its I/O counters; -1 if unknown.
long long BytesRead(pid_t pid) {
  FILE* io = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
  if (io == nullptr) return -1;
  long long rchar = -1;
  if (std::fscanf(io, "rchar: %lld", &rchar) != 1) rchar = -1;
  std::fclose(io);
  return rchar;
}

// Outside the rewrite an interrupt ends the run at once: sent while ruvolt
// compresses (it has read the whole file), it leaves the file untouched.
TEST_F(RuvoltTest, InterruptWhileCompressingEndsTheRunAtOnce) {
  const Bytes former = SlowToWrite();
  Write("f", former);
  Process child(fixtures::kRuvolt, dir_.string(), {"f"});
  const auto size = static_cast<long long>(former.size());
  for (;;) {
    const long long read = BytesRead(child.pid());
    if (read >= size) break;
    if (child.Ended()) {
      if (read < 0) GTEST_SKIP() << "no I/O counters for the child";
      FAIL() << "ruvolt ended before it was seen compressing";
    }
  }
  kill(child.pid(), SIGTERM);
  const RunResult r = child.Wait();
  EXPECT_EQ(r.status, -SIGTERM) << r.Describe();
  EXPECT_TRUE(Left("f", After::kUntouched, former));
}

// --- every terminating signal at every point of the rewrite ------------------

// ruvolt ignores these two itself: a reader that has gone and a file-size
// limit come back as errors of a write.
bool IgnoredByRuvolt(int sig) { return sig == SIGPIPE || sig == SIGXFSZ; }

class SignalTableTest : public RuvoltTest,
                        public testing::WithParamInterface<int> {
 protected:
  const Bytes a_ = Text(20000, 1);  // rewritten before the signal
  const Bytes f_ = Text(40000, 2);  // rewritten when the signal comes
  const Bytes g_ = Text(20000, 3);  // after it

  void WriteFiles() {
    Write("a", a_);
    Write("f", f_);
    Write("g", g_);
  }
};

TEST_P(SignalTableTest, WaitsForTheRecordAndEndsTheRun) {
  const int sig = GetParam();
  const program_run::SignalEnding ending = program_run::HowSignalEnds(sig);
  if (!ending.ends) {
    GTEST_SKIP() << "signal " << sig << " does not reach a process here (a "
                 << "user-mode emulator keeps some for itself)";
  }
  WriteFiles();
  // The lines of `ruvolt -v a f g` when nothing stops it.
  const std::string all = Run({"-v", "a", "f", "g"});
  const std::size_t two = all.find('\n', all.find('\n') + 1) + 1;
  ASSERT_LT(two, all.size()) << all;
  const std::string a_and_f = all.substr(0, two);

  for (const char* point :
       {"begin", "rescued", "writing", "written", "truncated"}) {
    SCOPED_TRACE(point);
    WriteFiles();
    RunSetup setup;
    setup.core_size = 0;
    // 4000 bytes lie well inside f's record.
    setup.environment = fixtures::RuvoltStopsAt(point, 4000, "f");
    Process run(fixtures::kRuvoltHooked, dir_.string(), {"-v", "a", "f", "g"},
                setup);
    ASSERT_TRUE(run.WaitForStop());
    kill(run.pid(), sig);
    kill(run.pid(), SIGCONT);
    const RunResult r = run.Wait();

    EXPECT_TRUE(IsRecordOf(Read("a"), a_, false));
    EXPECT_TRUE(IsRecordOf(Read("f"), f_, false));
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "f", "g"}))
        << "no rescue left";
    if (IgnoredByRuvolt(sig)) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0) << r.Describe();
      EXPECT_EQ(r.out, all);
      EXPECT_TRUE(IsRecordOf(Read("g"), g_, false));
    } else {
      EXPECT_EQ(r.status, -sig) << r.Describe();
      // ruvolt prints nothing there; the platform may, as it ends it.
      EXPECT_EQ(r.err, ending.epitaph);
      // The lines of both rewrites are out. g's rewrite may have begun
      // beside f's: then it is finished too, its line out after f's.
      if (r.out == a_and_f) {
        EXPECT_TRUE(Left("g", After::kUntouched, g_));
      } else {
        EXPECT_EQ(r.out, all);
        EXPECT_TRUE(IsRecordOf(Read("g"), g_, false));
      }
    }
  }
}

// One file at a time, nothing after the file in hand is begun.
TEST_F(SignalTableTest, OneAtATimeLeavesTheNextFileUntouched) {
  WriteFiles();
  const std::string all = Run({"-v", "a", "f", "g"});
  const std::size_t two = all.find('\n', all.find('\n') + 1) + 1;
  WriteFiles();
  RunSetup setup;
  setup.environment = fixtures::RuvoltStopsAt("written", 0, "f");
  setup.environment.push_back("RUVOLT_THREADS=1");
  Process run(fixtures::kRuvoltHooked, dir_.string(), {"-v", "a", "f", "g"},
              setup);
  ASSERT_TRUE(run.WaitForStop());
  kill(run.pid(), SIGTERM);
  kill(run.pid(), SIGCONT);
  const RunResult r = run.Wait();
  EXPECT_EQ(r.status, -SIGTERM) << r.Describe();
  EXPECT_EQ(r.out, all.substr(0, two));
  EXPECT_TRUE(IsRecordOf(Read("f"), f_, false));
  EXPECT_TRUE(Left("g", After::kUntouched, g_));
}

// Many files, several rewrites under way when the signal comes: the run
// ends after a run of files from the first, each a whole record with its
// line out in order; every file after them is untouched, and no rescue is
// left.
TEST_F(RuvoltTest, ASignalAmongManyRewritesEndsAfterTheOnesUnderWay) {
  constexpr std::size_t kFiles = 40;
  std::vector<std::string> names;
  std::vector<Bytes> contents;
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::string name = "f";
    name += std::to_string(100 + i);
    names.push_back(name);
    contents.push_back(Text(6000 + 500 * i, static_cast<std::uint32_t>(i + 7)));
  }
  auto write_all = [&] {
    for (std::size_t i = 0; i < kFiles; ++i) Write(names[i], contents[i]);
  };
  std::vector<std::string> args = {"-v"};
  args.insert(args.end(), names.begin(), names.end());
  write_all();
  const std::string all = Run(args);
  write_all();
  RunSetup setup;
  setup.environment = fixtures::RuvoltStopsAt("written", 0, "f120");
  setup.environment.push_back("RUVOLT_THREADS=8");
  Process run(fixtures::kRuvoltHooked, dir_.string(), args, setup);
  ASSERT_TRUE(run.WaitForStop());
  kill(run.pid(), SIGTERM);
  kill(run.pid(), SIGCONT);
  const RunResult r = run.Wait();
  EXPECT_EQ(r.status, -SIGTERM) << r.Describe();
  ASSERT_EQ(all.compare(0, r.out.size(), r.out), 0) << r.out;
  const auto lines =
      static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
  EXPECT_GE(lines, 21u) << "f120's line is out";
  for (std::size_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(names[i]);
    if (i < lines) {
      EXPECT_TRUE(IsRecordOf(Read(names[i]), contents[i], false));
    } else {
      EXPECT_TRUE(Left(names[i], After::kUntouched, contents[i]));
    }
  }
  EXPECT_EQ(Names(), names) << "no rescue left";
}

INSTANTIATE_TEST_SUITE_P(Terminating, SignalTableTest,
                         testing::ValuesIn(fixtures::TerminatingSignals()),
                         [](const testing::TestParamInfo<int>& param) {
                           if (param.param >= SIGRTMIN) {
                             return "RTMIN_" +
                                    std::to_string(param.param - SIGRTMIN);
                           }
                           return std::string(sigabbrev_np(param.param));
                         });

}  // namespace
}  // namespace ruvolt_test
