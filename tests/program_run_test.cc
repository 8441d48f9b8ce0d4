// The harness that the command-line tests run programs with, on the shell:
// a harness that misreports how a run ended, or never ends a run, would
// hide every fault of the programs.
#include "tests/program_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace program_run {
namespace {

constexpr const char* kShell = "/bin/sh";

RunResult Shell(const std::string& script, const RunSetup& setup = {}) {
  return RunProgram(kShell, "", {"-c", script}, setup);
}

TEST(ProgramRunTest, CatchesBothStreamsAndTheExitStatus) {
  const RunResult r = Shell("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.status, 3) << r.Describe();
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.Describe(), "exit status 3");
}

TEST(ProgramRunTest, ASignalIsMinusItsNumber) {
  const RunResult r = Shell("kill -TERM $$");
  EXPECT_EQ(r.status, -SIGTERM);
  EXPECT_EQ(r.Describe(), "killed by signal 15 (TERM)");
}

// Far more output than a pipe holds, on both streams at once.
TEST(ProgramRunTest, ReadsBothPipesWhileTheProgramWrites) {
  const RunResult r = Shell(
      "i=0; while [ $i -lt 20000 ]; do echo 0123456789; "
      "echo abcdefghij >&2; i=$((i+1)); done");
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(r.out.size(), 220000u);
  EXPECT_EQ(r.err.size(), 220000u);
}

TEST(ProgramRunTest, ARunPastItsTimeoutIsKilled) {
  const RunResult r =
      Shell("exec sleep 60", {.timeout = std::chrono::seconds(1)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -SIGKILL);
}

TEST(ProgramRunTest, RunsInTheDirectoryGiven) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  const RunResult r = RunProgram(kShell, dir, {"-c", "pwd -P"});
  EXPECT_EQ(r.out, std::filesystem::canonical(dir).string() + "\n");
}

TEST(ProgramRunTest, LimitsReachTheProgram) {
  const RunResult r =
      Shell("ulimit -f; ulimit -t", {.file_size = 4096, .cpu_seconds = 5});
  // ulimit counts the file size in blocks of 512 bytes.
  EXPECT_EQ(r.out, "8\n5\n") << r.Describe() << r.err;
}

// A run never starts with a limit that does not hold: a test that needs one
// cannot pass without it.
TEST(ProgramRunTest, AnAddressSpaceLimitReachesTheProgramOrItDoesNotStart) {
  const RunResult r = Shell("ulimit -v", {.address_space = rlim_t{1} << 32});
  if (!AddressSpaceLimitHolds()) {
    EXPECT_EQ(r.start_error, "RLIMIT_AS: Operation not supported");
    GTEST_SKIP() << "an address-space limit does not hold here (as under a "
                    "user-mode emulator)";
  }
  // ulimit counts memory in KiB.
  EXPECT_EQ(r.out, "4194304\n") << r.Describe() << r.err;
}

// Standard input is /dev/null unless it is closed.
TEST(ProgramRunTest, StandardDescriptorsAreGivenOrClosed) {
  const std::string script =
      "readlink /proc/$$/fd/0 || echo closed; echo out; echo err >&2";
  const RunResult given = Shell(script);
  EXPECT_EQ(given.out, "/dev/null\nout\n");
  EXPECT_EQ(given.err, "err\n");
  const RunResult closed = Shell(
      script,
      {.stdin_closed = true, .stdout_closed = true, .stderr_closed = true});
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(closed.err, "");
  const RunResult no_input = Shell(script, {.stdin_closed = true});
  EXPECT_EQ(no_input.out, "closed\nout\n");
  // Nobody reads: the write raises SIGPIPE, which is at its default.
  const RunResult unread = Shell("echo out", {.stdout_unread = true});
  EXPECT_EQ(unread.status, -SIGPIPE) << unread.Describe();
}

TEST(ProgramRunTest, AProgramThatCannotStartSaysWhy) {
  const RunResult r = RunProgram("/nonexistent/program", "", {});
  EXPECT_EQ(r.start_error, "exec: No such file or directory");
  const RunResult nowhere = RunProgram(kShell, "/nonexistent", {"-c", "true"});
  EXPECT_EQ(nowhere.start_error, "chdir: No such file or directory");
}

TEST(ProgramRunTest, AsNobodyNeedsRoot) {
  const RunResult r = Shell("id -u", {.as_nobody = true});
  if (geteuid() != 0) {
    EXPECT_EQ(r.start_error, "only root may run a program as nobody");
    GTEST_SKIP() << "running as nobody needs root";
  }
  if (!r.start_error.empty()) GTEST_SKIP() << r.Describe();
  EXPECT_EQ(r.out, std::to_string(kNobody) + "\n");
}

// A signal whose default ends a process does; one whose default is to
// ignore it never arrives as an end.
TEST(ProgramRunTest, HowSignalEndsTellsWhichSignalsEndAProcess) {
  const SignalEnding term = HowSignalEnds(SIGTERM);
  EXPECT_TRUE(term.ends);
  EXPECT_EQ(term.epitaph, "");
  EXPECT_FALSE(HowSignalEnds(SIGWINCH).ends);
}

// The environment reaches the run, and a run that stops itself is seen
// stopped before it goes on to its end.
TEST(ProgramRunTest, AStoppedRunIsSeenAndGoesOn) {
  RunSetup setup;
  setup.environment = {"PROGRAM_RUN_WORD=word"};
  Process run(kShell, "", {"-c", "kill -STOP $$; echo $PROGRAM_RUN_WORD"},
              setup);
  ASSERT_TRUE(run.WaitForStop());
  kill(run.pid(), SIGCONT);
  const RunResult r = run.Wait();
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(r.out, "word\n");
  Process ends(kShell, "", {"-c", "exit 3"});
  EXPECT_FALSE(ends.WaitForStop());
  EXPECT_EQ(ends.Wait().status, 3);
}

}  // namespace
}  // namespace program_run
