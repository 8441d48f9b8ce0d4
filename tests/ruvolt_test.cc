// Runs the real ruvolt as a process on real files in a scratch directory and
// checks what it prints, its exit status and the bytes it leaves behind,
// also when the disk fills, a file-size limit strikes or an interrupt comes
// during the rewrite.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <numeric>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compress.h"
#include "reccomp/comprec.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRuvolt = RUVOLT_PATH;
constexpr uid_t kNobody = 65534;

const std::string kUsage =
    "Usage: ruvolt [-v] [-s] file ...\n"
    "       -v:Verbose\n"
    "       -s:System Process\n";

// --- content -------------------------------------------------------------

Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `pattern` written again and again, cut at n bytes.
Bytes Repeat(std::string_view pattern, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(pattern[i % pattern.size()]);
  }
  return out;
}

Bytes Random(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Words of a small vocabulary: compresses well.
Bytes Text(std::size_t n, std::uint32_t seed = 1) {
  static constexpr std::string_view kWords[] = {
      "record", "file",  "stream",  "window",     "match",   "literal",
      "header", "size",  "the",     "of",         "and",     "a",
      "block",  "bytes", "content", "compressed", "history", "token"};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const std::string_view w = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(rng() % 8 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

// Random runs of 1 to 33 bytes, each followed by the same 8 bytes: the
// engine hands the sink pieces of most sizes from 2 to 34 bytes.
Bytes RunsOfEveryLength() {
  const Bytes anchor = Of("ABCDEFGH");
  Bytes out = anchor;
  for (std::uint32_t n = 1; n <= 33; ++n) {
    const Bytes fresh = Random(n, n);
    out.insert(out.end(), fresh.begin(), fresh.end());
    out.insert(out.end(), anchor.begin(), anchor.end());
  }
  return out;
}

// The header as it lies on disk. Each magic group is a little-endian word
// whose high byte is the group's first character, so every group reads
// backwards: "oVuR" (or "oVur"), "eRtl", "taDc"; then the content size.
Bytes Header(bool sysproc, std::uint32_t size) {
  Bytes h = Of(sysproc ? "oVureRtltaDc" : "oVuReRtltaDc");
  for (int shift = 0; shift < 32; shift += 8) {
    h.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  return h;
}

Bytes Prefix(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

std::size_t RoundedSize(std::size_t size) { return (size + 7) & ~size_t{7}; }

// --- what a file holds afterwards ------------------------------------------

testing::AssertionResult IsFormer(const Bytes& file, const Bytes& former) {
  if (file == former) return testing::AssertionSuccess();
  auto diff =
      std::mismatch(file.begin(), file.end(), former.begin(), former.end());
  return testing::AssertionFailure()
         << "the file (" << file.size() << " bytes) is not its former self ("
         << former.size() << " bytes); first difference at offset "
         << (diff.first - file.begin());
}

// A complete compressed record file of `former`: header, a stream that
// decodes to exactly that content, and no longer than the rounded size.
testing::AssertionResult IsRecordOf(const Bytes& file, const Bytes& former,
                                    bool sysproc) {
  const Bytes header =
      Header(sysproc, static_cast<std::uint32_t>(former.size()));
  if (file.size() < header.size() ||
      !std::equal(header.begin(), header.end(), file.begin())) {
    return testing::AssertionFailure()
           << "no " << (sysproc ? "system-process " : "")
           << "record header for " << former.size() << " bytes";
  }
  if (file.size() > RoundedSize(former.size())) {
    return testing::AssertionFailure()
           << "record of " << file.size() << " bytes exceeds the rounded size "
           << RoundedSize(former.size());
  }
  Bytes decoded;
  const compress::DecodeResult r = compress::DecodeStream(
      std::span<const std::uint8_t>(file).subspan(header.size()), &decoded);
  if (r.status != compress::DecodeStatus::kOk) {
    return testing::AssertionFailure()
           << "stream broken: " << compress::DecodeStatusText(r.status)
           << " at stream offset " << r.offset;
  }
  if (decoded != former) {
    return testing::AssertionFailure()
           << "stream decodes to " << decoded.size()
           << " bytes that differ from the former " << former.size();
  }
  return testing::AssertionSuccess();
}

// What a run leaves of a file.
enum class After {
  kUntouched,     // never written: former bytes, and the old time stamp
  kFormer,        // its former content and length, put back if need be
  kRecord,        // a complete record file of its former content
  kSysProcRecord  // the same with the system-process magic
};

// Files made by the tests carry this modification time; any write by ruvolt,
// even one that fails, replaces it.
constexpr timespec kOldTime = {1000000000, 0};

void SetOldTime(int fd) {
  const timespec times[2] = {kOldTime, kOldTime};
  ASSERT_EQ(futimens(fd, times), 0) << std::strerror(errno);
}

testing::AssertionResult Leaves(After after, const Bytes& file,
                                const Bytes& former, const timespec& mtime) {
  switch (after) {
    case After::kUntouched: {
      testing::AssertionResult same = IsFormer(file, former);
      if (!same) return same;
      if (mtime.tv_sec != kOldTime.tv_sec ||
          mtime.tv_nsec != kOldTime.tv_nsec) {
        return testing::AssertionFailure()
               << "the former bytes are there, but the file has been written";
      }
      return same;
    }
    case After::kFormer:
      return IsFormer(file, former);
    case After::kRecord:
      return IsRecordOf(file, former, false);
    case After::kSysProcRecord:
      return IsRecordOf(file, former, true);
  }
  return testing::AssertionFailure() << "unknown expectation";
}

// --- running ruvolt --------------------------------------------------------

struct ChildSetup {
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t address_space_limit = RLIM_INFINITY;
  bool as_nobody = false;
  bool stdout_closed = false;  // as `>&-` does: what ruvolt prints is lost
  bool stdout_unread = false;  // a pipe that nobody reads, as after `| head`
};

struct Outcome {
  std::string out;
  std::string err;
  int status = 0;  // as waitpid gives it
};

std::string Contents(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::string Describe(int status) {
  if (WIFEXITED(status))
    return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// ruvolt started in `dir` with `args`. Its standard output and error are
// pipes, not files, so that a file-size limit set for it never cuts them.
class Child {
 public:
  Child(const fs::path& dir, const std::vector<std::string>& args,
        const ChildSetup& setup = {}) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kRuvolt));
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const std::string where = dir.string();
    if (setup.stdout_unread) {
      close(out[0]);
      out[0] = -1;
    }

    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      if (chdir(where.c_str()) != 0 || dup2(out[1], 1) < 0 ||
          dup2(err[1], 2) < 0) {
        _exit(126);
      }
      if (setup.stdout_closed) close(1);
      if (setup.file_size_limit != RLIM_INFINITY) {
        const rlimit limit = {setup.file_size_limit, setup.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      }
      if (setup.address_space_limit != RLIM_INFINITY) {
        const rlimit limit = {setup.address_space_limit,
                              setup.address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
      }
      // ruvolt has to ignore SIGXFSZ and SIGPIPE itself; it gets the
      // defaults here.
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      sigaction(SIGXFSZ, &dfl, nullptr);
      sigaction(SIGPIPE, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (setup.as_nobody && (setgroups(0, nullptr) != 0 ||
                              setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
        _exit(126);
      }
      execv(kRuvolt, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Reads both pipes to their end, then collects the child.
  Outcome Wait() {
    Outcome o;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* texts[2] = {&o.out, &o.err};
    int open_pipes = (out_ >= 0 ? 1 : 0) + (err_ >= 0 ? 1 : 0);
    while (open_pipes > 0 && poll(fds, 2, -1) >= 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          texts[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_pipes;
        }
      }
    }
    while (pid_ > 0 && waitpid(pid_, &o.status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return o;
  }

 private:
  int out_ = -1;
  int err_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
};

// True once the child has ended, without collecting it.
bool Ended(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

bool ExitedZero(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Err(int errnum) { return "(" + std::to_string(errnum) + ")"; }

// A case shows as its name in failure messages, not as raw bytes.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Names a parameterised test after its case.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// --- fixture ---------------------------------------------------------------

class RuvoltTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ =
        (fs::temp_directory_path() / "ruvolt-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void Write(const std::string& name, const Bytes& content) {
    const int fd =
        open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    SetOldTime(fd);
    close(fd);
  }

  timespec ModTime(const std::string& name) const {
    struct stat st = {};
    EXPECT_EQ(stat((dir_ / name).c_str(), &st), 0) << name;
    return st.st_mtim;
  }

  // What ruvolt left of `name`, checked against its former content.
  testing::AssertionResult Left(const std::string& name, After after,
                                const Bytes& former) const {
    return Leaves(after, Read(name), former, ModTime(name));
  }

  Bytes Read(const std::string& name) const {
    const int fd = open((dir_ / name).c_str(), O_RDONLY);
    if (fd < 0) return {};
    Bytes content;
    std::uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      content.insert(content.end(), buf, buf + n);
    close(fd);
    return content;
  }

  // Runs ruvolt to the end; every run must exit with status 0 and print
  // nothing on the standard error.
  std::string Run(const std::vector<std::string>& args,
                  const ChildSetup& setup = {}) {
    Child child(dir_, args, setup);
    const Outcome o = child.Wait();
    EXPECT_TRUE(ExitedZero(o.status)) << Describe(o.status);
    EXPECT_EQ(o.err, "");
    return o.out;
  }

  fs::path dir_;
};

// --- one file: every outcome its content decides ----------------------------

struct OneFileCase {
  const char* name;
  Bytes content;
  std::vector<std::string> options;  // before the path "f"
  std::string out;
  After after;
  Bytes exact = {};  // the whole file afterwards, where known to the byte
};

class OneFileTest : public RuvoltTest,
                    public testing::WithParamInterface<OneFileCase> {};

TEST_P(OneFileTest, PrintsAndLeaves) {
  const OneFileCase& c = GetParam();
  Write("f", c.content);
  std::vector<std::string> args = c.options;
  args.push_back("f");
  EXPECT_EQ(Run(args), c.out);
  EXPECT_TRUE(Left("f", c.after, c.content));
  if (!c.exact.empty()) {
    EXPECT_EQ(Read("f"), c.exact);
  }
}

const Bytes kSeventeen = Repeat("a", 17);
// A literal run of one byte, then an extended match of 16 at distance 1.
const Bytes kSeventeenStream = {0x00, 'a', 0xF0, 0xF0, 0x01};

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OneFileTest,
    testing::Values(
        OneFileCase{"Empty", {}, {}, "f: Unchanged\n", After::kUntouched},
        OneFileCase{"EightBytes",
                    Repeat("a", 8),
                    {},
                    "f: Unchanged\n",
                    After::kUntouched},
        // The header alone fills a rounded size of 16.
        OneFileCase{"SixteenEqualBytes",
                    Repeat("a", 16),
                    {},
                    "f: Unchanged\n",
                    After::kUntouched},
        OneFileCase{"ElevenBytesOfAMagic",
                    Prefix(Header(false, 0), 11),
                    {},
                    "f: Unchanged\n",
                    After::kUntouched},
        OneFileCase{"TwelveBytesOfAMagic",
                    Prefix(Header(false, 0), 12),
                    {},
                    "f: Already Compressed\n",
                    After::kUntouched},
        // The size field is not looked at.
        OneFileCase{"HeaderOnlyWithAnySize",
                    Header(false, 0xFFFFFFFF),
                    {},
                    "f: Already Compressed\n",
                    After::kUntouched},
        OneFileCase{"SysProcMagicWithoutS",
                    Join({Header(true, 17), kSeventeenStream}),
                    {},
                    "f: Already Compressed\n",
                    After::kUntouched},
        OneFileCase{"NormalMagicWithS",
                    Join({Header(false, 17), kSeventeenStream}),
                    {"-s"},
                    "f: Already Compressed\n",
                    After::kUntouched},
        // The file grows from 17 to 21 bytes, which the bound allows.
        OneFileCase{"SeventeenEqualBytes",
                    kSeventeen,
                    {"-v"},
                    "f: Compress 17 --> 21 [123%]\n",
                    After::kRecord,
                    Join({Header(false, 17), kSeventeenStream})},
        OneFileCase{
            "SeventeenEqualBytesQuietly", kSeventeen, {}, "", After::kRecord},
        OneFileCase{"SysProcForm",
                    kSeventeen,
                    {"-s", "-v"},
                    "f: Compress 17 --> 21 [123%]\n",
                    After::kSysProcRecord,
                    Join({Header(true, 17), kSeventeenStream})},
        // Only the second character counts: -sv is -s alone.
        OneFileCase{
            "SvIsSysProcOnly", kSeventeen, {"-sv"}, "", After::kSysProcRecord},
        OneFileCase{"VerboseSpelledOut",
                    kSeventeen,
                    {"-verbose", "-v"},
                    "f: Compress 17 --> 21 [123%]\n",
                    After::kRecord},
        // 8 literals and a 16-byte match: 16 + 12 = 28 > 24.
        OneFileCase{"PatternOf24",
                    Repeat("abcdefgh", 24),
                    {"-v"},
                    "f: Unchanged\n",
                    After::kUntouched},
        OneFileCase{"PatternOf25",
                    Repeat("abcdefgh", 25),
                    {"-v"},
                    "f: Compress 25 --> 28 [112%]\n",
                    After::kRecord,
                    Join({Header(false, 25),
                          {0x07, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xF1,
                           0x00, 0x08}})},
        // 5 literals and a 12-byte match at distance 1: 16 + 8 = 24, exactly
        // the rounded size of 17.
        OneFileCase{"RecordFillsTheRoundedSize",
                    Join({Of("bcde"), Repeat("a", 13)}),
                    {"-v"},
                    "f: Compress 17 --> 24 [141%]\n",
                    After::kRecord,
                    Join({Header(false, 17),
                          {0x04, 'b', 'c', 'd', 'e', 'a', 0xB0, 0x01}})},
        // One literal more: 25 bytes for a rounded size of 24.
        OneFileCase{"RecordOneByteTooLong",
                    Join({Of("bcdef"), Repeat("a", 12)}),
                    {"-v"},
                    "f: Unchanged\n",
                    After::kUntouched},
        OneFileCase{"RandomBytes",
                    Random(5000, 1),
                    {"-v"},
                    "f: Unchanged\n",
                    After::kUntouched},
        OneFileCase{"PiecesOfEverySize", RunsOfEveryLength(), {}, "",
                    After::kRecord},
        // Well past the 8192-byte window.
        OneFileCase{"LongText", Text(100000), {}, "", After::kRecord}),
    CaseName<OneFileCase>);

// Every size a sink meets and a few beyond: exactly the bytes given, and
// nothing on either side of them.
TEST(WriteFnTest, CopyPieceCopiesExactlyTheCount) {
  std::vector<std::uint8_t> from(100);
  std::iota(from.begin(), from.end(), std::uint8_t{1});
  constexpr std::size_t kGuard = 8;
  for (std::size_t count = 0; count <= 80; ++count) {
    std::vector<std::uint8_t> to(count + 2 * kGuard, 0xEE);
    reccomp::CopyPiece(to.data() + kGuard, from.data(),
                        static_cast<int>(count));
    for (std::size_t i = 0; i < to.size(); ++i) {
      const bool inside = i >= kGuard && i < kGuard + count;
      ASSERT_EQ(to[i], inside ? from[i - kGuard] : 0xEE)
          << "count " << count << ", byte " << i;
    }
  }
}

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
    args.push_back("t" + std::to_string(i));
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
    ASSERT_EQ(chown((dir_ / "ro").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((dir_ / "rw").c_str(), kNobody, kNobody), 0);
  }
  Child child(dir_, {"-v", "ro", "rw"}, {.as_nobody = root});
  const Outcome o = child.Wait();
  if (root && WIFEXITED(o.status) && WEXITSTATUS(o.status) >= 126) {
    GTEST_SKIP() << "ruvolt cannot be run as nobody here ("
                 << Describe(o.status) << "): " << kRuvolt << " or " << dir_
                 << " not reachable";
  }
  EXPECT_TRUE(ExitedZero(o.status)) << Describe(o.status);
  EXPECT_EQ(o.out, "ro: Can't Open " + Err(EACCES) +
                       "\nrw: Compress 17 --> 21 [123%]\n");
  EXPECT_TRUE(Left("ro", After::kUntouched, kSeventeen));
  EXPECT_TRUE(IsRecordOf(Read("rw"), kSeventeen, false));
}

// --- files too large ---------------------------------------------------------

struct TooLargeCase {
  const char* name;
  off_t size;  // of a sparse file: costs no disk
  std::string out;
};

class TooLargeTest : public RuvoltTest,
                     public testing::WithParamInterface<TooLargeCase> {};

TEST_P(TooLargeTest, RefusedBeforeReading) {
  const TooLargeCase& c = GetParam();
  const fs::path path = dir_ / "big";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, c.size), 0) << std::strerror(errno);
  close(fd);
  EXPECT_EQ(Run({"-v", "big"}), c.out);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, c.size);
  EXPECT_EQ(st.st_blocks, 0) << "something was written into the file";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TooLargeTest,
    testing::Values(
        // A size that a signed 32-bit count cannot hold.
        TooLargeCase{"TwoGiB", off_t{1} << 31,
                     "big: Can't Seek " + Err(EOVERFLOW) + "\n"},
        TooLargeCase{"LargestCount", (off_t{1} << 31) - 1, "big: No Memory\n"},
        // Its block of twice the rounded size, 2^31 bytes, is too large.
        TooLargeCase{"OneOverTheLimit", (off_t{1} << 30) - 7,
                     "big: No Memory\n"}),
    CaseName<TooLargeCase>);

// The largest content that a block can hold, when the system will not give
// the block: refused before anything is read. (The address sanitizer needs
// far more address space than any limit that would show this.)
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(RuvoltTest, BlockNotGivenIsNoMemory) {
  const fs::path path = dir_ / "big";
  const off_t size = (off_t{1} << 30) - 8;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0) << std::strerror(errno);
  close(fd);
  ChildSetup setup;
  setup.address_space_limit = rlim_t{1} << 30;
  EXPECT_EQ(Run({"-v", "big"}, setup), "big: No Memory\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(st.st_blocks, 0) << "something was written into the file";
}
#endif

// --- files that refuse the rewrite -----------------------------------------

// A sealed memory file, named to ruvolt through this process's descriptor
// table: write seals refuse the write, shrink seals the truncation, grow
// seals the reservation of a longer file.
struct SealedCase {
  const char* name;
  unsigned seals;
  Bytes content;
  std::string message;  // behind "<path>: "
  After after;
};

class SealedFileTest : public RuvoltTest,
                       public testing::WithParamInterface<SealedCase> {};

TEST_P(SealedFileTest, KeepsItsFormerContent) {
  const SealedCase& c = GetParam();
  const int fd = memfd_create("record", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, c.content.data(), c.content.size()),
            static_cast<ssize_t>(c.content.size()));
  ASSERT_EQ(fcntl(fd, F_ADD_SEALS, static_cast<int>(c.seals)), 0)
      << std::strerror(errno);
  SetOldTime(fd);
  const std::string path =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  EXPECT_EQ(Run({"-v", path}), path + ": " + c.message);
  const std::string after = Contents(fd);
  struct stat st = {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(Leaves(c.after, Bytes(after.begin(), after.end()), c.content,
                     st.st_mtim));
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Seals, SealedFileTest,
    testing::Values(
        SealedCase{"WriteRefused", F_SEAL_WRITE, Text(4096),
                   "Can't Write Rec " + Err(EPERM) + "\n", After::kFormer},
        // The longer file is reserved, then the write is refused: the
        // former length has to come back too.
        SealedCase{"WriteRefusedAfterGrowth", F_SEAL_WRITE, kSeventeen,
                   "Can't Write Rec " + Err(EPERM) + "\n", After::kFormer},
        // Reserving the longer file fails before any write.
        SealedCase{"GrowthRefused", F_SEAL_GROW, kSeventeen,
                   "Can't Write Rec " + Err(EPERM) + "\n", After::kUntouched},
        // The record is written in full before the truncation fails; the
        // former bytes have to be put back.
        SealedCase{"TruncationRefused", F_SEAL_SHRINK, Text(4096),
                   "Can't Truncate Rec " + Err(EPERM) + "\n", After::kFormer}),
    CaseName<SealedCase>);

// --- a file-size limit -----------------------------------------------------

struct SizeLimitCase {
  const char* name;
  Bytes content;
  rlim_t limit;
  std::string out;
  After after;
};

class SizeLimitTest : public RuvoltTest,
                      public testing::WithParamInterface<SizeLimitCase> {};

// The limit is set in the child with SIGXFSZ at its default: a ruvolt that
// did not ignore it would be killed (and Run would see that).
TEST_P(SizeLimitTest, FailsCleanly) {
  const SizeLimitCase& c = GetParam();
  Write("f", c.content);
  EXPECT_EQ(Run({"f"}, {.file_size_limit = c.limit}), c.out);
  EXPECT_TRUE(Left("f", c.after, c.content));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SizeLimitTest,
    testing::Values(
        // 17 bytes would grow to 21. (Some file systems stamp the file even
        // when the reservation fails, so the time is not checked.)
        SizeLimitCase{"GrowthBeyondTheLimit", kSeventeen, 20,
                      "f: Can't Write Rec " + Err(EFBIG) + "\n",
                      After::kFormer},
        SizeLimitCase{"GrowthToTheLimit", kSeventeen, 21, "", After::kRecord},
        // The write stops at the limit, far inside the former length.
        SizeLimitCase{"WriteCutByTheLimit", Text(65536), 1000,
                      "f: Can't Write Rec " + Err(EFBIG) + "\n",
                      After::kFormer},
        // The record ends below the limit: a file longer than the limit can
        // still be rewritten.
        SizeLimitCase{"RecordBelowTheLimit", Text(65536), 40000, "",
                      After::kRecord}),
    CaseName<SizeLimitCase>);

// --- a disk that fills -----------------------------------------------------

// A tmpfs of 16 pages mounted inside the scratch directory. Needs root; where
// a plain mount is refused it is tried in a private mount namespace.
class SmallDiskTest : public RuvoltTest {
 protected:
  static constexpr int kPage = 4096;
  static constexpr int kPages = 16;

  void SetUp() override {
    RuvoltTest::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    disk_ = dir_ / "disk";
    ASSERT_EQ(mkdir(disk_.c_str(), 0755), 0);
    const std::string options = "size=" + std::to_string(kPages * kPage);
    mounted_ = mount("tmpfs", disk_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_ && unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      mounted_ =
          mount("tmpfs", disk_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    if (!mounted_) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    RuvoltTest::TearDown();
  }

  // Fills the disk with a filler file, then frees `pages` pages of it.
  void LeaveFree(int pages) {
    const fs::path filler = disk_ / "filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const Bytes page(kPage, 0x55);
    off_t full = 0;
    while (write(fd, page.data(), page.size()) == kPage) full += kPage;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_GE(full, pages * kPage);
    ASSERT_EQ(ftruncate(fd, full - pages * kPage), 0);
    close(fd);
    struct statvfs vfs;
    ASSERT_EQ(statvfs(disk_.c_str(), &vfs), 0);
    ASSERT_EQ(vfs.f_bsize, static_cast<unsigned long>(kPage));
    ASSERT_EQ(vfs.f_bavail, static_cast<fsblkcnt_t>(pages));
  }

  fs::path disk_;
  bool mounted_ = false;
};

struct SmallDiskCase {
  const char* name;
  off_t hole;  // bytes of hole at the start of the file
  Bytes data;  // written behind the hole
  int free_pages;
  std::string out;
  After after;
};

class SmallDiskCases : public SmallDiskTest,
                       public testing::WithParamInterface<SmallDiskCase> {};

TEST_P(SmallDiskCases, FileIsFormerOrComplete) {
  const SmallDiskCase& c = GetParam();
  const fs::path path = disk_ / "f";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, c.data.data(), c.data.size(), c.hole),
            static_cast<ssize_t>(c.data.size()));
  close(fd);
  const Bytes former =
      Join({Bytes(static_cast<std::size_t>(c.hole), 0), c.data});
  ASSERT_NO_FATAL_FAILURE(LeaveFree(c.free_pages));

  EXPECT_EQ(Run({"disk/f"}), c.out);
  EXPECT_TRUE(Left("disk/f", c.after, former));
}

// A hole of ten pages ahead of four pages of random bytes: the record, about
// five pages long, needs new pages where the hole was.
INSTANTIATE_TEST_SUITE_P(
    Disk, SmallDiskCases,
    testing::Values(
        SmallDiskCase{"FillsDuringTheWrite", 10 * 4096, Random(16384, 2), 1,
                      "disk/f: Can't Write Rec " + Err(ENOSPC) + "\n",
                      After::kFormer},
        SmallDiskCase{"FullBeforeTheWrite", 10 * 4096, Random(16384, 2), 0,
                      "disk/f: Can't Write Rec " + Err(ENOSPC) + "\n",
                      After::kFormer},
        // Overwriting pages the file owns needs no room.
        SmallDiskCase{"FullDiskDenseFile", 0, Text(16384), 0, "",
                      After::kRecord}),
    CaseName<SmallDiskCase>);

// --- interrupts --------------------------------------------------------------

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
    Child child(dir_, {"f"});
    std::uint8_t first[4] = {};
    for (long polls = 0;; ++polls) {
      if (pread(fd, first, 4, 0) == 4 &&
          std::equal(first, first + 4, magic.begin())) {
        kill(child.pid(), sig);
        break;
      }
      if (polls % 256 == 0 && Ended(child.pid())) {
        break;  // finished or failed before the rewrite was seen
      }
    }
    close(fd);
    const Outcome o = child.Wait();
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(IsRecordOf(Read("f"), former, false)) << "signal " << sig;
    caught = WIFSIGNALED(o.status) && WTERMSIG(o.status) == sig;
    if (!caught) {
      EXPECT_TRUE(ExitedZero(o.status)) << Describe(o.status);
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
  Child child(dir_, {"f"});
  const auto size = static_cast<long long>(former.size());
  for (;;) {
    const long long read = BytesRead(child.pid());
    if (read >= size) break;
    if (Ended(child.pid())) {
      if (read < 0) GTEST_SKIP() << "no I/O counters for the child";
      FAIL() << "ruvolt ended before it was seen compressing";
    }
  }
  kill(child.pid(), SIGTERM);
  const Outcome o = child.Wait();
  EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGTERM)
      << Describe(o.status);
  EXPECT_TRUE(Left("f", After::kUntouched, former));
}

}  // namespace
