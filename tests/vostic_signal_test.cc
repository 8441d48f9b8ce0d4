// vostic ended by any signal whose default action ends a process: the
// half-written output goes, and the process ends by that same signal. And a
// data file that reads longer than its size said is refused, never cut.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder/driver.h"
#include "gtest/gtest.h"
#include "tests/fixtures.h"
#include "tests/programs.h"

namespace builder {
namespace {

// SIGXFSZ is left out: vostic ignores it, so that a size limit fails the
// write instead.
std::vector<int> TerminatingSignals() {
  std::vector<int> sigs = fixtures::TerminatingSignals();
  std::erase(sigs, SIGXFSZ);
  return sigs;
}

// In a child: makes `path` the output as a run does, writes a little, and
// receives sig.
[[noreturn]] void SignalledRun(const std::string& path, int sig) {
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  std::strcpy(ofn, path.c_str());
  InstallSignalHandlers();
  CreateOutput(nullptr, 0);
  const std::uint8_t bytes[] = {0xFD, 0xFF, 0xFF, 0xFF};
  wrfile(bytes, 4);
  wrfile(nullptr, 0);
  raise(sig);
  std::_Exit(0);
}

TEST(SignalDeathTest, EveryTerminatingSignalRemovesTheOutput) {
  for (int sig : TerminatingSignals()) {
    const char* name = sigabbrev_np(sig);
    SCOPED_TRACE(name != nullptr ? name : std::to_string(sig).c_str());
    // A user-mode emulator keeps some real-time signals for itself.
    if (!program_run::HowSignalEnds(sig).ends) continue;
    fixtures::TempDir dir;
    EXPECT_EXIT(SignalledRun(dir.Path("out.btf"), sig),
                ::testing::KilledBySignal(sig), "");
    EXPECT_FALSE(dir.Exists("out.btf"));
  }
}

TEST(SignalDeathTest, AnInterruptRemovesTheOutputAndEndsBySignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    for (bool existed : {false, true}) {
      fixtures::TempDir dir;
      if (existed) dir.Write("out.btf", fixtures::Str("an older file"));
      EXPECT_EXIT(SignalledRun(dir.Path("out.btf"), sig),
                  ::testing::KilledBySignal(sig), "");
      EXPECT_FALSE(dir.Exists("out.btf")) << sig << " " << existed;
    }
  }
}

TEST(SignalDeathTest, AnInterruptLeavesADeviceOutputInPlace) {
  fixtures::TempDir dir;
  ASSERT_EQ(symlink("/dev/null", dir.Path("dev.btf").c_str()), 0);
  EXPECT_EXIT(SignalledRun(dir.Path("dev.btf"), SIGTERM),
              ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(dir.Exists("dev.btf"));
}

TEST(SignalDeathTest, ASignalIgnoredAtStartStaysIgnored) {
  fixtures::TempDir dir;
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        SignalledRun(dir.Path("out.btf"), SIGHUP);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(dir.Exists("out.btf"));
}

// /proc/self/status says 0 bytes and reads as a page of text.
TEST(LongerThanItsSizeTest, IsRefusedAndLeavesNoOutput) {
  fixtures::TempDir dir;
  for (const char* args : {"1.0./proc/self/status", "1.0./proc/version"}) {
    SCOPED_TRACE(args);
    for (const char* compac : {"-v", "-c"}) {
      const fixtures::RunResult r =
          fixtures::RunVostic(dir, {compac, "-oout.btf", args});
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find("** Can't Read " + std::string(args + 4) + "\n"),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(dir.Exists("out.btf"));
    }
  }
}

}  // namespace
}  // namespace builder
