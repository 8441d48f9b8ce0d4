// ruvolt's command line and what it does with each path: options, paths
// that cannot be used, files it may not write, and a standard output that is
// closed or that nobody reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/ruvolt_fixtures.h"

namespace ruvolt_test {
namespace {

using ruvolt_test::PrintTo;

const std::string kUsage =
    "Usage: ruvolt [-v] [-s] file ...\n"
    "       -v:Verbose\n"
    "       -s:System Process\n";

// --- the command line --------------------------------------------------------

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;  // "f" holds 17 equal bytes
  std::string out;
  bool rewritten;
};

class CommandLineTest : public RuvoltTest,
                        public testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, PrintsAndLeaves) {
  const CommandLineCase& c = GetParam();
  Write("f", kSeventeen);
  EXPECT_EQ(Run(c.args), c.out);
  EXPECT_TRUE(
      Left("f", c.rewritten ? After::kRecord : After::kUntouched, kSeventeen));
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    testing::Values(
        CommandLineCase{"NoArguments", {}, kUsage, false},
        CommandLineCase{"LoneHyphen", {"-", "f"}, kUsage, false},
        CommandLineCase{"UnknownOption", {"-x", "f"}, kUsage, false},
        CommandLineCase{"DoubleHyphen", {"--", "f"}, kUsage, false},
        CommandLineCase{
            "UnknownAfterGoodOnes", {"-v", "-s", "-q", "f"}, kUsage, false},
        CommandLineCase{"OptionsOnly", {"-v", "-s"}, kUsage, false},
        // Options end at the first path; a later -v is one more path.
        CommandLineCase{"OptionAfterPath",
                        {"-v", "f", "-v"},
                        "f: Compress 17 --> 21 [123%]\n-v: Can't Open " +
                            Err(ENOENT) + "\n",
                        true},
        CommandLineCase{"UnknownOptionAfterPath",
                        {"f", "-x"},
                        "-x: Can't Open " + Err(ENOENT) + "\n",
                        true},
        CommandLineCase{"SamePathTwice",
                        {"-v", "f", "f"},
                        "f: Compress 17 --> 21 [123%]\nf: Already Compressed\n",
                        true}),
    CaseName<CommandLineCase>);

// Paths that cannot be opened or sought do not stop the run.
TEST_F(RuvoltTest, UnusablePathsAreReportedAndTheRestProcessed) {
  Write("f", kSeventeen);
  ASSERT_EQ(mkdir((dir_ / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(Run({"-v", "missing", "dir", "fifo", "f"}),
            "missing: Can't Open " + Err(ENOENT) + "\n" +  //
                "dir: Can't Open " + Err(EISDIR) + "\n" +  //
                "fifo: Can't Seek " + Err(ESPIPE) + "\n" +
                "f: Compress 17 --> 21 [123%]\n");
  EXPECT_TRUE(IsRecordOf(Read("f"), kSeventeen, false));
}

// With standard output closed, the files opened would take descriptor 1,
// and the messages would be written into them.
TEST_F(RuvoltTest, AClosedStandardOutputDoesNotReachTheFiles) {
  const Bytes text = Text(3000);
  Write("short", Of("short"));
  Write("text", text);
  EXPECT_EQ(
      Run({"-v", "short", "text", "short", "text"}, {.stdout_closed = true}),
      "");
  EXPECT_TRUE(Left("short", After::kUntouched, Of("short")));
  EXPECT_TRUE(IsRecordOf(Read("text"), text, false));
}

// Messages that nobody reads any more are lost, but the run goes on: every
// file is still compressed.
TEST_F(RuvoltTest, AnUnreadStandardOutputDoesNotStopTheRun) {
  const Bytes text = Text(3000);
  std::vector<std::string> args = {"-v"};
  for (int i = 0; i < 4; ++i) {
    args.push_back(std::string("t").append(std::to_string(i)));
    Write(args.back(), text);
  }
  EXPECT_EQ(Run(args, {.stdout_unread = true}), "");
  for (std::size_t i = 1; i < args.size(); ++i) {
    EXPECT_TRUE(IsRecordOf(Read(args[i]), text, false)) << args[i];
  }
}

// Root may write anything, so as root ruvolt runs as nobody and gets files
// owned by nobody.
TEST_F(RuvoltTest, FileWithoutWritePermissionIsNotOpened) {
  const bool root = geteuid() == 0;
  Write("ro", kSeventeen);
  Write("rw", kSeventeen);
  ASSERT_EQ(chmod((dir_ / "ro").c_str(), 0444), 0);
  if (root) {
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    using program_run::kNobody;
    using program_run::kNogroup;
    ASSERT_EQ(chown((dir_ / "ro").c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chown((dir_ / "rw").c_str(), kNobody, kNogroup), 0);
  }
  const RunResult r =
      program_run::RunProgram(fixtures::kRuvolt, dir_.string(),
                              {"-v", "ro", "rw"}, {.as_nobody = root});
  if (root && !r.start_error.empty()) {
    GTEST_SKIP() << "ruvolt cannot be run as nobody here (" << r.Describe()
                 << "): " << fixtures::kRuvolt << " or " << dir_
                 << " not reachable";
  }
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(r.out, "ro: Can't Open " + Err(EACCES) +
                       "\nrw: Compress 17 --> 21 [123%]\n");
  EXPECT_TRUE(Left("ro", After::kUntouched, kSeventeen));
  EXPECT_TRUE(IsRecordOf(Read("rw"), kSeventeen, false));
}

}  // namespace
}  // namespace ruvolt_test
