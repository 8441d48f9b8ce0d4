// ruvolt and the signals that end a run: during the rewrite they wait for
// the file to be a complete record; before it they end the run at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace
}  // namespace ruvolt_test
