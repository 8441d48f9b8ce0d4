// Many files in one run: read and compressed side by side, yet every message
// in the order of the command line and every file left as a run of one file
// at a time (RUVOLT_THREADS=1) leaves it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compress/parallel.h"
#include "tests/ruvolt_fixtures.h"

namespace ruvolt_test {
namespace {

namespace fs = std::filesystem;

// "f7" (built by appending: the compiler warns wrongly about a literal
// added to a number's text).
std::string Name(int i) {
  std::string name = "f";
  name += std::to_string(i);
  return name;
}

std::string In(const std::string& sub, const std::string& name) {
  return (fs::path(sub) / name).string();
}

struct Entry {
  std::string name;
  Bytes content;
};

// Content of every outcome, small and above the parallel parse's minimum,
// shuffled so that neighbours differ.
std::vector<Entry> MixedFiles() {
  std::vector<Entry> files;
  for (int i = 0; i < 90; ++i) {
    const std::string name = Name(i);
    const auto size = static_cast<std::size_t>(1000 + (i * 7919) % 64000);
    const auto seed = static_cast<std::uint32_t>(i + 1);
    switch (i % 6) {
      case 0:
      case 1:
        files.push_back({name, Text(size, seed)});
        break;
      case 2:
        files.push_back({name, Random(size, seed)});  // Unchanged
        break;
      case 3:
        files.push_back({name, Join({Header(false, 5), Text(size, seed)})});
        break;
      case 4:
        files.push_back({name, i % 12 == 4 ? Bytes{} : kSeventeen});
        break;
      default:
        files.push_back(  // large
            {name, Text(compress::internal::kOneThreadBelow + 44 * 1024 + size,
                        seed)});
        break;
    }
  }
  return files;
}

class RuvoltBatchTest : public RuvoltTest {
 protected:
  // The files again in a directory of their own, with a directory among
  // them and a second name for f6.
  void MakeSet(const std::string& sub, const std::vector<Entry>& files) {
    ASSERT_TRUE(fs::create_directories(dir_ / sub));
    for (const Entry& f : files) Write(In(sub, f.name), f.content);
    ASSERT_TRUE(fs::create_directory(dir_ / sub / "adir"));
    ASSERT_EQ(link((dir_ / sub / "f6").c_str(), (dir_ / sub / "link6").c_str()),
              0)
        << std::strerror(errno);
  }

  std::string RunIn(const std::string& sub,
                    const std::vector<std::string>& args,
                    const std::string& threads, RunSetup setup = {}) {
    std::string variable = "RUVOLT_THREADS=";
    variable += threads;
    setup.environment.push_back(variable);
    const RunResult r = program_run::RunProgram(
        fixtures::kRuvolt, (dir_ / sub).string(), args, setup);
    EXPECT_EQ(r.status, 0) << r.Describe();
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  // Every file of both sets byte for byte alike.
  void ExpectSameFiles(const std::vector<Entry>& files, const std::string& a,
                       const std::string& b) {
    for (const Entry& f : files) {
      EXPECT_EQ(Read(In(a, f.name)), Read(In(b, f.name))) << f.name;
    }
  }

  // The names of a run: every file, then the same again in part, a missing
  // one, the directory, a hard link and other spellings of names already
  // given.
  static std::vector<std::string> Args(const std::vector<Entry>& files) {
    std::vector<std::string> args = {"-v"};
    for (const Entry& f : files) args.push_back(f.name);
    args.insert(args.begin() + 10, {"nothere", "adir", "f2", "./f6", "link6"});
    args.insert(args.end(), {"f0", "f1", "link6", "nothere", "f0"});
    return args;
  }
};

TEST_F(RuvoltBatchTest, ManyFilesGiveTheMessagesAndFilesOfOneAtATime) {
  const std::vector<Entry> files = MixedFiles();
  MakeSet("one", files);
  MakeSet("all", files);
  const std::vector<std::string> args = Args(files);

  const std::string alone = RunIn("one", args, "1");
  EXPECT_EQ(RunIn("all", args, "8"), alone);
  ExpectSameFiles(files, "one", "all");

  // What one file at a time gives, seen in the messages: the names given
  // again come after the first one's rewrite.
  EXPECT_NE(alone.find("f6: Compress "), std::string::npos) << alone;
  EXPECT_NE(alone.find("./f6: Already Compressed\nlink6: Already Compressed\n"),
            std::string::npos)
      << alone;
  std::string missing = "nothere: Can't Open ";
  missing += Err(ENOENT);
  missing += "\n";
  std::string odd_ones = missing;
  odd_ones += "adir: Can't Open ";
  odd_ones += Err(EISDIR);
  odd_ones += "\nf2: Unchanged\n";
  EXPECT_NE(alone.find(odd_ones), std::string::npos) << alone;
  std::string last = "f0: Already Compressed\nf1: Already Compressed\n";
  last += "link6: Already Compressed\n";
  last += missing;
  last += "f0: Already Compressed\n";
  EXPECT_TRUE(alone.ends_with(last)) << alone;
  for (const Entry& f : files) {
    const Bytes now = Read(In("all", f.name));
    if (now != f.content) {
      EXPECT_TRUE(IsRecordOf(now, f.content, false)) << f.name;
    }
  }
}

TEST_F(RuvoltBatchTest, SameNameRunsAreOneAfterTheOther) {
  // Small files only: every one of them could be read ahead.
  std::vector<Entry> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back({Name(i), Text(4096 + 512 * static_cast<std::size_t>(i),
                                   static_cast<std::uint32_t>(i + 7))});
  }
  MakeSet("one", files);
  MakeSet("all", files);
  std::vector<std::string> args = {"-v"};
  for (int round = 0; round < 3; ++round) {
    for (const Entry& f : files) {
      args.push_back(f.name);
      if (f.name == "f6") args.push_back("link6");
    }
  }
  const std::string alone = RunIn("one", args, "1");
  EXPECT_EQ(RunIn("all", args, "16"), alone);
  ExpectSameFiles(files, "one", "all");
  EXPECT_NE(alone.find("f6: Compress "), std::string::npos);
  EXPECT_NE(alone.find("link6: Already Compressed\nf7: Compress "),
            std::string::npos)
      << alone;
}

#if !defined(__SANITIZE_ADDRESS__)
// Short of memory for threads or for the files ahead, the run goes on with
// fewer or one file at a time: the outcomes stay those of one at a time
// under the same limit.
TEST_F(RuvoltBatchTest, UnderAMemoryLimitTheOutcomesStay) {
  if (!program_run::AddressSpaceLimitHolds()) {
    GTEST_SKIP() << "the address-space limit does not hold here";
  }
  const std::vector<Entry> files = MixedFiles();
  const std::vector<std::string> args = Args(files);
  for (const rlim_t mib : {rlim_t{24}, rlim_t{40}, rlim_t{64}, rlim_t{128}}) {
    SCOPED_TRACE(testing::Message() << mib << " MiB");
    const std::string one = In("one", Name(static_cast<int>(mib)));
    const std::string all = In("all", Name(static_cast<int>(mib)));
    MakeSet(one, files);
    MakeSet(all, files);
    const RunSetup limited = {.address_space = mib << 20};
    const std::string alone = RunIn(one, args, "1", limited);
    EXPECT_EQ(RunIn(all, args, "15", limited), alone);
    ExpectSameFiles(files, one, all);
  }
}
#endif

}  // namespace
}  // namespace ruvolt_test
