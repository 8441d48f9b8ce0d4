// Fixtures for the ruvolt tests, which run the real program on real files in
// a scratch directory: content that compresses well or not at all, the
// record header as it lies on disk, and checks of what a run leaves of a
// file.
#ifndef TESTS_RUVOLT_FIXTURES_H_
#define TESTS_RUVOLT_FIXTURES_H_

#include <gtest/gtest.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/programs.h"

namespace ruvolt_test {

using Bytes = std::vector<std::uint8_t>;
using program_run::RunResult;
using program_run::RunSetup;

// --- content -------------------------------------------------------------

Bytes Of(std::string_view text);
Bytes Join(std::initializer_list<Bytes> parts);
// `pattern` written again and again, cut at n bytes.
Bytes Repeat(std::string_view pattern, std::size_t n);
Bytes Random(std::size_t n, std::uint32_t seed);
// Words of a small vocabulary: compresses well.
Bytes Text(std::size_t n, std::uint32_t seed = 1);

// 17 equal bytes: the smallest file that becomes a record (of 21 bytes).
extern const Bytes kSeventeen;

// The header as it lies on disk. Each magic group is a little-endian word
// whose high byte is the group's first character, so every group reads
// backwards: "oVuR" (or "oVur"), "eRtl", "taDc"; then the content size.
Bytes Header(bool sysproc, std::uint32_t size);

std::size_t RoundedSize(std::size_t size);

// "(2)": how ruvolt shows an error number.
std::string Err(int errnum);

// --- what a file holds afterwards ------------------------------------------

testing::AssertionResult IsFormer(const Bytes& file, const Bytes& former);

// A complete compressed record file of `former`: header, a stream that
// decodes to exactly that content, and no longer than the rounded size.
testing::AssertionResult IsRecordOf(const Bytes& file, const Bytes& former,
                                    bool sysproc);

// What a run leaves of a file.
enum class After {
  kUntouched,     // never written: former bytes, and the old time stamp
  kFormer,        // its former content and length, put back if need be
  kRecord,        // a complete record file of its former content
  kSysProcRecord  // the same with the system-process magic
};

// Files made by the tests carry this modification time; any write by ruvolt,
// even one that fails, replaces it.
inline constexpr timespec kOldTime = {1000000000, 0};

void SetOldTime(int fd);

testing::AssertionResult Leaves(After after, const Bytes& file,
                                const Bytes& former, const timespec& mtime);

// --- parameterised cases ---------------------------------------------------

// A case shows as its name in failure messages, not as raw bytes. The
// cases live in each test's unnamed namespace, which argument-dependent
// lookup searches, so each test brings this in with a using-declaration.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Names a parameterised test after its case.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// --- fixture ---------------------------------------------------------------

// A scratch directory, removed with everything in it, where ruvolt runs.
class RuvoltTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The file with the old time stamp.
  void Write(const std::string& name, const Bytes& content);
  timespec ModTime(const std::string& name) const;
  Bytes Read(const std::string& name) const;
  // The names in the directory, sorted, hidden ones included.
  std::vector<std::string> Names() const;

  // What ruvolt left of `name`, checked against its former content.
  testing::AssertionResult Left(const std::string& name, After after,
                                const Bytes& former) const;

  // Runs ruvolt to the end; every run must exit with status 0 and print
  // nothing on the standard error. Gives the standard output.
  std::string Run(const std::vector<std::string>& args,
                  const RunSetup& setup = {});

  std::filesystem::path dir_;
};

}  // namespace ruvolt_test

#endif  // TESTS_RUVOLT_FIXTURES_H_
