// ruvolt on one file at a time: for each content, what it prints and what it
// leaves of the file, to the byte where the stream is known; large files of
// each outcome on several threads, whose block is faulted in ahead; and the
// copy of the pieces the engine hands over.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "compress/parallel.h"
#include "reccomp/comprec.h"
#include "tests/ruvolt_fixtures.h"

namespace ruvolt_test {
namespace {

using ruvolt_test::PrintTo;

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

Bytes Prefix(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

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
        OneFileCase{
            "PiecesOfEverySize", RunsOfEveryLength(), {}, "", After::kRecord},
        // Well past the 8192-byte window.
        OneFileCase{"LongText", Text(100000), {}, "", After::kRecord}),
    CaseName<OneFileCase>);

// --- large files: the block faulted in ahead ------------------------------

// Content parsed on several threads has its input area faulted in before
// the read and its output area as the stream is written, on other threads;
// one thread faults nothing in ahead. A file of each outcome, in one run
// each way: the same messages, and every file left alike to the byte.
TEST_F(RuvoltTest, LargeFilesOnManyThreadsLeaveWhatOneThreadLeaves) {
  constexpr std::size_t kLarge = compress::internal::kOneThreadBelow;
  struct LargeFile {
    const char* name;
    Bytes content;
    After after;
  };
  const std::vector<LargeFile> files = {
      // A stream of several MiB: the output area is faulted in step by step.
      {"text", Text(10 << 20, 3), After::kRecord},
      // A stream of a few KB: stopped while it waits for the writer.
      {"zeros", Repeat(std::string_view("\0", 1), 3 << 20), After::kRecord},
      // The stream fills the output area and is refused at its end.
      {"random", Random(5 << 20, 5), After::kUntouched},
      {"compressed", Join({Header(false, 9), Text(kLarge + 4096, 6)}),
       After::kUntouched},
      // Just above the parallel parse's minimum.
      {"small", Text(kLarge, 7), After::kRecord},
  };
  std::vector<std::string> args = {"-v"};
  for (const LargeFile& f : files) args.push_back(f.name);
  // What a run leaves: its messages, then every file.
  auto run = [&](const char* threads) {
    for (const LargeFile& f : files) Write(f.name, f.content);
    RunSetup setup;
    setup.environment = {std::string("RUVOLT_THREADS=") + threads};
    std::vector<Bytes> left = {Of(Run(args, setup))};
    for (const LargeFile& f : files) {
      EXPECT_TRUE(Left(f.name, f.after, f.content)) << f.name;
      left.push_back(Read(f.name));
    }
    return left;
  };
  const std::vector<Bytes> one = run("1");
  const std::string out(one[0].begin(), one[0].end());
  EXPECT_NE(out.find("zeros: Compress 3145728 --> "), std::string::npos) << out;
  EXPECT_NE(out.find("random: Unchanged\n"), std::string::npos) << out;
  EXPECT_NE(out.find("compressed: Already Compressed\n"), std::string::npos)
      << out;
  const std::vector<Bytes> many = run("8");
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_TRUE(many[i] == one[i])
        << (i == 0 ? "the messages" : files[i - 1].name) << " differ";
  }
}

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

}  // namespace
}  // namespace ruvolt_test
