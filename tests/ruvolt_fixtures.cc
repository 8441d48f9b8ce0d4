// Content, record checks and the scratch directory of the ruvolt tests.
#include "tests/ruvolt_fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>

#include "compress/decode.h"

namespace ruvolt_test {

namespace fs = std::filesystem;

Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Wraps the index, so "abc" cut at 5 gives "abcab". The pattern must not be empty unless n is 0,
// since the index is taken modulo its length.
Bytes Repeat(std::string_view pattern, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(pattern[i % pattern.size()]);
  }
  return out;
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every run; each
// byte is the low 8 bits of one draw.
Bytes Random(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Raw draws are reduced with % rather than through a distribution, whose results may differ
// between libraries. Changing the word list or the order of draws changes the content behind every
// seed.
Bytes Text(std::size_t n, std::uint32_t seed) {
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
  // The loop stops at or past n, so the last word may be cut in the middle to give exactly n
  // bytes.
  out.resize(n);
  return out;
}

const Bytes kSeventeen = Repeat("a", 17);

// Gives 16 bytes: 12 of magic, then 4 of size. The two magics differ only in the case of their
// fourth letter.
Bytes Header(bool sysproc, std::uint32_t size) {
  Bytes h = Of(sysproc ? "oVureRtltaDc" : "oVuReRtltaDc");
  // Lowest byte first: 60000 is 0xEA60 and is stored as 60 EA 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    h.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  return h;
}

// Rounds up to a multiple of 8: 17 becomes 24, while 16 stays 16.
std::size_t RoundedSize(std::size_t size) { return (size + 7) & ~size_t{7}; }

// Built by appending: GCC 12 warns wrongly about "literal" + std::string.
std::string Err(int errnum) {
  std::string text = "(";
  text += std::to_string(errnum);
  text += ")";
  return text;
}

testing::AssertionResult IsFormer(const Bytes& file, const Bytes& former) {
  if (file == former) return testing::AssertionSuccess();
  // Stops at the end of the shorter content, so when one is a prefix of the other the offset
  // reported is the shorter length.
  auto diff =
      std::mismatch(file.begin(), file.end(), former.begin(), former.end());
  return testing::AssertionFailure()
         << "the file (" << file.size() << " bytes) is not its former self ("
         << former.size() << " bytes); first difference at offset "
         << (diff.first - file.begin());
}

testing::AssertionResult IsRecordOf(const Bytes& file, const Bytes& former,
                                    bool sysproc) {
  const Bytes header =
      Header(sysproc, static_cast<std::uint32_t>(former.size()));
  // The length is tested first because the comparison reads a whole header's worth of bytes from
  // the file.
  if (file.size() < header.size() ||
      !std::equal(header.begin(), header.end(), file.begin())) {
    return testing::AssertionFailure()
           << "no " << (sysproc ? "system-process " : "")
           << "record header for " << former.size() << " bytes";
  }
  // The bound is the rounded size, not the former one: a 21-byte record of 17 bytes is longer than
  // its content but within 24.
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
  // A stream can be well formed and still hold other content, so a good status alone proves
  // nothing about the bytes.
  if (decoded != former) {
    return testing::AssertionFailure()
           << "stream decodes to " << decoded.size()
           << " bytes that differ from the former " << former.size();
  }
  return testing::AssertionSuccess();
}

void SetOldTime(int fd) {
  const timespec times[2] = {kOldTime, kOldTime};
  ASSERT_EQ(futimens(fd, times), 0) << std::strerror(errno);
}

// Only kUntouched looks at mtime; the other expectations allow the file to have been written, as
// long as its bytes are right.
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

// mkdtemp replaces the X's in place, hence the writable string. dir_ is set only on success, and a
// fatal failure here returns from this method alone, so a derived SetUp has to check
// HasFatalFailure() before using dir_.
void RuvoltTest::SetUp() {
  std::string templ =
      (fs::temp_directory_path() / "ruvolt-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(templ.data()), nullptr) << std::strerror(errno);
  dir_ = templ;
}

void RuvoltTest::TearDown() {
  // With an error code, a failed removal does not throw out of the teardown.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void RuvoltTest::Write(const std::string& name, const Bytes& content) {
  const int fd =
      open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  // Has to follow the write, which would otherwise stamp the file with the current time and make
  // kUntouched fail.
  SetOldTime(fd);
  close(fd);
}

// A failed stat is reported without ending the test and gives a zero time, which differs from
// kOldTime.
timespec RuvoltTest::ModTime(const std::string& name) const {
  struct stat st = {};
  EXPECT_EQ(stat((dir_ / name).c_str(), &st), 0) << name;
  return st.st_mtim;
}

testing::AssertionResult RuvoltTest::Left(const std::string& name, After after,
                                          const Bytes& former) const {
  return Leaves(after, Read(name), former, ModTime(name));
}

std::vector<std::string> RuvoltTest::Names() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    names.push_back(e.path().filename());
  }
  // Directory iteration has no fixed order; sorting lets tests compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

Bytes RuvoltTest::Read(const std::string& name) const {
  const int fd = open((dir_ / name).c_str(), O_RDONLY);
  // A file that cannot be opened reads as empty, so this result alone does not tell a missing file
  // from an empty one.
  if (fd < 0) return {};
  Bytes content;
  std::uint8_t buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    content.insert(content.end(), buf, buf + n);
  close(fd);
  return content;
}

// The program is started with dir_ as its directory, so tests can pass bare names such as "f". The
// checks are non-fatal: the output is returned even after a bad exit.
std::string RuvoltTest::Run(const std::vector<std::string>& args,
                            const RunSetup& setup) {
  const RunResult r =
      program_run::RunProgram(fixtures::kRuvolt, dir_.string(), args, setup);
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  return r.out;
}

}  // namespace ruvolt_test
