// vostic run as a process: the bytes it writes, what it prints, how it
// ends, and what it leaves behind.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "compress/decode.h"
#include "gtest/gtest.h"
#include "tests/programs.h"

namespace fixtures {
namespace {

const char kUsage[] =
    "vostic [option] <obj> ...\n"
    "      <obj> rtype.stype.fname -- Data Rec\n"
    "            @atr1.a2.a3.a4.a5.btfname -- Link Record\n"
    "                   (btfname MUST be No Compaction)\n"
    "            N -- None Record\n"
    "      -o*   Output File Path\n"
    "      -a#   Application Type\n"
    "      -t*   Btron File Name(% --> Space)\n"
    "      -c    Compaction\n"
    "      -v    Verbose\n";

Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

// -oout.btf -tAB 1.2.f with f = "xyz".
Bytes Example163() {
  return Cat({
      Hex("fd ff ff ff"),              // entry mark
      Hex("97 00 00 00"),              // flen 151 = 140 + 8 + 3
      Hex("00 ff 01 00"),              // compac 0, fmark, fnum 1
      Hex("41 23 42 23"), Zeros(36),   // fname "AB", 18 empty places
      Hex("00 00 00 00"),              // fval, atype
      Zeros(92),                       // reserved
      Hex("01 00 02 00 03 00 00 00"),  // rtype 1, stype 2, rlen 3
      Hex("78 79 7a"),                 // the body
      Hex("fd ff 00 00"),              // end mark
  });
}

// The same with -c: one literal run of the 11 record bytes.
Bytes Example164() {
  return Cat({
      Hex("fd ff ff ff"),
      Hex("98 00 00 00"),  // flen 152 = 140 + 12 stored bytes
      Hex("80 ff 01 00"),  // compac 0x80
      Hex("41 23 42 23"),
      Zeros(36),
      Hex("00 00 00 00"),
      Zeros(92),
      Hex("0a 01 00 02 00 03 00 00 00 78 79 7a"),  // run of 11
      Hex("fd ff 00 00"),
  });
}

// A lone N with the default name btf.tmp: no records at all.
Bytes LoneN(const char* compac) {
  return Cat({
      Hex("fd ff ff ff"),
      Hex("8c 00 00 00"),  // flen 140
      Hex(compac),
      Hex("ff 01 00"),
      Hex("62 23 74 23 66 23 25 21 74 23 6d 23 70 23"),  // "btf.tmp"
      Zeros(26),
      Hex("00 00 00 00"),
      Zeros(92),
      Hex("fd ff 00 00"),
  });
}

// Header of a first entry named X (-tX) with nothing else set.
Bytes HeaderX(std::uint32_t flen, int compac) {
  Bytes h;
  PutL(&h, flen);
  h.push_back(static_cast<std::uint8_t>(compac));
  h.push_back(0xFF);
  PutW(&h, 1);
  h.push_back(0x58);  // "X" is 0x2358
  h.push_back(0x23);
  h.resize(144, 0);
  return h;
}

class VosticRunTest : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args, RunSetup setup = {}) {
    RunResult r = RunVostic(dir_, args, setup);
    EXPECT_EQ(r.out, "") << "nothing goes to standard output";
    return r;
  }
  TempDir dir_;
};

TEST_F(VosticRunTest, ExamplesByteForByte) {
  struct Case {
    std::vector<std::string> args;
    const char* output;
    Bytes bytes;
    std::string err;
  };
  const Case cases[] = {
      {{"-oout.btf", "-tAB", "1.2.f"}, "out.btf", Example163(), ""},
      {{"-c", "-oout.btf", "-tAB", "1.2.f"}, "out.btf", Example164(), ""},
      {{"-v", "-oout.btf", "-tAB", "1.2.f"},
       "out.btf",
       Example163(),
       "FILE: [1] AB (atyp:0x0)  \n"
       "..[0] rt: 1 st:0x0002 len:3 (f)\n"
       "..Total 11 [11] bytes\n"
       "OUTFILE: out.btf (Total 1 files, 163 bytes)\n"},
      {{"-v", "-c", "-oout.btf", "-tAB", "1.2.f"},
       "out.btf",
       Example164(),
       "FILE: [1] AB (atyp:0x0) COMPAC\n"
       "..[0] rt: 1 st:0x0002 len:3 (f)\n"
       "..Total 12 [11] bytes(109.09%)\n"
       "OUTFILE: out.btf (Total 1 files, 164 bytes)\n"},
      {{"N"}, "btf.tmp", LoneN("00"), ""},
      {{"-c", "N"}, "btf.tmp", LoneN("80"), ""},
      {{"-v", "N"},
       "btf.tmp",
       LoneN("00"),
       "FILE: [1] btf.tmp (atyp:0x0)  \n"
       "..Total 0 [0] bytes\n"
       "OUTFILE: btf.tmp (Total 1 files, 152 bytes)\n"},
      {{"-v", "-c", "N"},
       "btf.tmp",
       LoneN("80"),
       "FILE: [1] btf.tmp (atyp:0x0) COMPAC\n"
       "..Total 0 [0] bytes\n"
       "OUTFILE: btf.tmp (Total 1 files, 152 bytes)\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("f", Str("xyz"));
    RunResult r = RunVostic(dir, c.args);
    std::string shown = c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.status, 0) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(ToHex(dir.Read(c.output)), ToHex(c.bytes)) << shown;
    std::vector<std::string> left = {"f", c.output};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(dir.List(), left) << shown;
  }
}

TEST_F(VosticRunTest, AClosedStandardErrorDoesNotReachTheOutput) {
  // The output must not be given descriptor 2, or the verbose lines would
  // be written into it.
  dir_.Write("f", Str("xyz"));
  RunResult r =
      Run({"-v", "-oout.btf", "-tAB", "1.2.f"}, {.stderr_closed = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ToHex(dir_.Read("out.btf")), ToHex(Example163()));
}

TEST_F(VosticRunTest, UsageExitsZeroAndCreatesNothing) {
  const std::vector<std::string> cases[] = {
      {}, {"-c", "-v"}, {"-x", "N"}, {"-", "N"}, {"-oout.btf"}};
  for (const auto& args : cases) {
    TempDir dir;
    RunResult r = RunVostic(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
    EXPECT_TRUE(dir.List().empty());
  }
}

TEST_F(VosticRunTest, HeaderFieldsFromOptions) {
  dir_.Write("f", Str("xyz"));
  RunResult r = Run({"-v", "-a-1", "-f0x51234", "-ta%b", "-oo", "1.0.f"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The verbose line shows the whole -a value, the header its low 16 bits.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "FILE: [1] a%b (atyp:0xffffffff)  ");
  Bytes out = dir_.Read("o");
  ASSERT_EQ(out.size(), 163u);
  EXPECT_EQ(ToHex(Bytes(out.begin() + 12, out.begin() + 18)),
            "61 23 21 21 62 23");        // a, ideographic space, b
  EXPECT_EQ(GetW(out, 4 + 48), 0x1234);  // fval
  EXPECT_EQ(GetW(out, 4 + 50), 0xFFFF);  // atype
}

TEST_F(VosticRunTest, DataBodiesOfAnySize) {
  // 0: header only; 4096: one piece; 4097: two; 70000: past the output
  // buffer and the engine's window.
  for (int size : {0, 1, 4096, 4097, 70000}) {
    for (bool compact : {false, true}) {
      TempDir dir;
      Bytes body(static_cast<std::size_t>(size));
      for (int i = 0; i < size; ++i) {
        body[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>((i * 7) % 251 ^ (i >> 9));
      }
      dir.Write("b", body);
      std::vector<std::string> args = {"-v", "-tX", "-oout.btf", "3.0x77.b"};
      if (compact) args.insert(args.begin(), "-c");
      RunResult r = RunVostic(dir, args);
      ASSERT_EQ(r.status, 0) << r.err;
      const Bytes record = DataRecord(3, 0x77, body);
      Bytes out = dir.Read("out.btf");
      std::vector<EntryView> entries;
      std::string why;
      ASSERT_TRUE(SplitBtf(out, &entries, &why)) << why;
      ASSERT_EQ(entries.size(), 1u);
      Bytes stored = entries[0].stream;
      if (compact) {
        Bytes plain;
        ASSERT_EQ(compress::DecodeStream(stored, &plain).status,
                  compress::DecodeStatus::kOk);
        EXPECT_TRUE(plain == record) << size;
      } else {
        EXPECT_TRUE(stored == record) << size;
      }
      EXPECT_EQ(ToHex(entries[0].header),
                ToHex(HeaderX(static_cast<std::uint32_t>(140 + stored.size()),
                              compact ? 0x80 : 0)));
      EXPECT_NE(r.err.find("..[0] rt: 3 st:0x0077 len:" + std::to_string(size) +
                           " (b)\n"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("OUTFILE: out.btf (Total 1 files, " +
                           std::to_string(out.size()) + " bytes)\n"),
                std::string::npos)
          << r.err;
    }
  }
}

TEST_F(VosticRunTest, NoneRecordsCountAsArguments) {
  dir_.Write("f", Str("ab"));
  RunResult r = Run({"-v", "N", "1.0.f", "N", "2.0.f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("..[1] rt: 1 st:0x0000 len:2 (f)\n"
                       "..[3] rt: 2 st:0x0000 len:2 (f)\n"),
            std::string::npos)
      << r.err;
}

TEST_F(VosticRunTest, EveryErrorCodeEndsWith255AndLeavesNoOutput) {
  const Bytes nested_ok = Cat({Entry(1, {}), EndMark()});
  std::vector<Bytes> many_links;
  for (int n = 2; n <= 2049; ++n) many_links.push_back(LinkRecord(n));
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::string err;
    RunSetup limits = {};
  };
  const Case cases[] = {
      {"-1",
       nullptr,
       {"-onone/out.btf", "N"},
       "** Can't Create none/out.btf\n"},
      {"-2",
       [](const TempDir& d) { d.Write("f", Bytes(300, 'x')); },
       {"-oout.btf", "1.0.f"},
       "** Can't Write out.btf\n",
       RunSetup{.file_size = 100}},
      {"-3", nullptr, {"-oout.btf", "-a", "5"}, "** Illegal Format 5\n"},
      {"-4", nullptr, {"-oout.btf", "1.0.missing"}, "** Can't Read missing\n"},
      {"-5",
       [](const TempDir& d) { d.Write("f", {}); },
       {"-oout.btf", "0.0.f"},
       "** Illegal RecType 0.0.f\n"},
      {"-6",
       [](const TempDir& d) { d.Write("n", Hex("fd ff 34 12")); },
       {"-oout.btf", "@.....n"},
       "** Not Btron File n\n"},
      {"-7",
       [](const TempDir& d) {
         HeaderFields h;
         h.compac = 0x80;
         d.Write("n", Cat({EntryMark(), Header(h), EndMark()}));
       },
       {"-oout.btf", "@.....n"},
       "** Nest File Must be NoCompac n\n"},
      {"-8",
       [](const TempDir& d) {
         d.Write("n", Cat({Entry(1, {LinkRecord(2, {0, 0, 0, 0, 0}, 0, 13)}),
                           EndMark()}));
       },
       {"-oout.btf", "@.....n"},
       "** Illegal Record Data n\n"},
      {"-9",
       [&many_links](const TempDir& d) {
         d.Write("n", Cat({Entry(1, many_links), EndMark()}));
       },
       {"-oout.btf", "@.....n"},
       "** Next File Too Many n\n"},
  };
  for (const Case& c : cases) {
    for (bool existed : {false, true}) {
      TempDir dir;
      if (c.setup) c.setup(dir);
      if (existed && c.what != std::string("-1")) {
        dir.Write("out.btf", Str("an older file"));
      }
      RunResult r = RunVostic(dir, c.args, c.limits);
      EXPECT_EQ(r.status, 255) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(r.err, c.err) << c.what;
      EXPECT_FALSE(dir.Exists("out.btf")) << c.what << " existed " << existed;
    }
  }
  // Also the empty output path.
  RunResult r = Run({"-o", "N"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "** Can't Create \n");
}

TEST_F(VosticRunTest, MissingNestedFileFailsAtItsArgument) {
  dir_.Write("f", {});
  RunResult r = Run({"-oout.btf", "1.0.f", "@.....gone.btf", "0.0.f"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "** Can't Read gone.btf\n");
  EXPECT_FALSE(dir_.Exists("out.btf"));
}

TEST_F(VosticRunTest, AnInputThatIsTheOutputIsRefusedUntouched) {
  const Bytes original =
      Cat({Entry(1, {DataRecord(1, 0, Str("keep"))}), EndMark()});
  struct Case {
    std::vector<std::string> args;
    const char* named;  // output name in the message
  };
  const Case cases[] = {
      {{"-oa.btf", "1.0.a.btf"}, "a.btf"},
      {{"-oa.btf", "@.....a.btf"}, "a.btf"},
      {{"-oa.btf", "N", "1.0.sub/../a.btf"}, "a.btf"},
      // An argument that would fail later still does not cost the file.
      {{"-oa.btf", "0.0.a.btf"}, "a.btf"},
      {{"-oa.btf", "1.0.f", "32.0.a.btf"}, "a.btf"},
      {{"-ohard.btf", "1.0.a.btf"}, "hard.btf"},
      {{"-olink.btf", "1.0.a.btf"}, "link.btf"},
      {{"-oa.btf", "1.0.link.btf"}, "a.btf"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("a.btf", original);
    dir.Write("f", Str("x"));
    std::filesystem::create_directory(dir.Path("sub"));
    ASSERT_EQ(link(dir.Path("a.btf").c_str(), dir.Path("hard.btf").c_str()), 0);
    ASSERT_EQ(symlink("a.btf", dir.Path("link.btf").c_str()), 0);
    std::vector<std::string> before = dir.List();
    RunResult r = RunVostic(dir, c.args);
    EXPECT_EQ(r.status, 255) << c.args.back();
    EXPECT_EQ(r.err, std::string("** Can't Create ") + c.named + "\n");
    EXPECT_TRUE(dir.Read("a.btf") == original) << c.args.back();
    EXPECT_EQ(dir.List(), before);
  }
}

TEST_F(VosticRunTest, ANewOutputNamedAsInputIsRefusedAndNotLeft) {
  RunResult r = Run({"-onew.btf", "1.0.new.btf"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "** Can't Create new.btf\n");
  EXPECT_FALSE(dir_.Exists("new.btf"));
}

TEST_F(VosticRunTest, ADeviceOutputIsNeverRemoved) {
  // The output path leads to the null device; removing "the output" would
  // take the link away (or, named directly, the device itself).
  ASSERT_EQ(symlink("/dev/null", dir_.Path("dev.btf").c_str()), 0);
  RunResult r = Run({"-odev.btf", "0.0.f"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "** Illegal RecType 0.0.f\n");
  EXPECT_TRUE(dir_.Exists("dev.btf"));
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // Writing there works.
  r = Run({"-odev.btf", "N"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(VosticRunTest, AnOutputThroughASymbolicLink) {
  // Written through the link, into the file it leads to, also when that
  // file is not there yet.
  dir_.Write("f", Str("xyz"));
  ASSERT_EQ(symlink("made.btf", dir_.Path("dangling").c_str()), 0);
  RunResult r = Run({"-odangling", "-tAB", "1.2.f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir_.Read("made.btf") == Example163());

  // A failed run, after much of its output went out, removes the file it
  // half wrote and leaves the link, which leads nowhere now: nothing of
  // the run is at the output path.
  dir_.Write("old.btf", Str("an older file"));
  ASSERT_EQ(symlink("old.btf", dir_.Path("link").c_str()), 0);
  dir_.Write("big", Bytes(200000, 0x71));
  r = Run({"-olink", "1.0.big", "32.0.f"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "** Illegal RecType 32.0.f\n");
  EXPECT_FALSE(dir_.Exists("old.btf"));
  struct stat st;
  ASSERT_EQ(lstat(dir_.Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(VosticRunTest, AFullDeviceIsAWriteErrorAndStaysInPlace) {
  // A private node of the always-full device: every write fails with
  // ENOSPC, first met when the buffered output is flushed.
  if (mknod(dir_.Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
  }
  dir_.Write("f", Str("xyz"));
  RunResult r = Run({"-ofull", "1.0.f"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "** Can't Write full\n");
  struct stat st;
  ASSERT_EQ(lstat(dir_.Path("full").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(VosticRunTest, AFullDiskIsAWriteErrorWhereverItIsMet) {
  struct Case {
    rlim_t limit;
    std::size_t data;
  };
  // Met at the flush that ends the record stream of a small file; in the
  // middle of a large one; by the end mark alone, at the final close.
  const Case cases[] = {{100, 300}, {70000, 200000}, {4 + 144 + 8 + 10, 10}};
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("f", Bytes(c.data, 'q'));
    RunResult r =
        RunVostic(dir, {"-oout.btf", "1.0.f"}, {.file_size = c.limit});
    EXPECT_EQ(r.status, 255) << c.limit;
    EXPECT_EQ(r.err, "** Can't Write out.btf\n") << c.limit;
    EXPECT_FALSE(dir.Exists("out.btf")) << c.limit;
  }
}

TEST_F(VosticRunTest, InputsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(dir_.Path("pipe").c_str(), 0644), 0);
  std::filesystem::create_directory(dir_.Path("dir"));
  struct Case {
    const char* arg;
    const char* path;
  };
  const Case cases[] = {{"1.0.pipe", "pipe"},
                        {"1.0.dir", "dir"},
                        {"@.....pipe", "pipe"},
                        {"@.....dir", "dir"},
                        {"1.0./dev/null", "/dev/null"}};
  for (const Case& c : cases) {
    RunResult r = Run({"-oout.btf", c.arg});
    EXPECT_EQ(r.status, 255) << c.arg;
    EXPECT_EQ(r.err, std::string("** Can't Read ") + c.path + "\n") << c.arg;
    EXPECT_FALSE(dir_.Exists("out.btf")) << c.arg;
  }
}

TEST_F(VosticRunTest, TextsOver255CharactersAreRefused) {
  const std::string name256(256, 'n');
  const std::string name255(255, 'n');
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {{"-o" + name256, "N"}, name256},
      {{"-t" + name256, "N"}, name256},
      {{"-oout.btf", "1.0." + name256}, name256},
      {{"-oout.btf", "@....." + name256}, name256},
  };
  for (const Case& c : cases) {
    TempDir dir;
    RunResult r = RunVostic(dir, c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "** Name Too Long " + c.named + "\n");
    EXPECT_TRUE(dir.List().empty());
  }
  // 255 characters fit, as output path and as name.
  RunResult r = Run({"-o" + name255, "-t" + name255, "N"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir_.Read(name255).size(), 152u);
}

TEST_F(VosticRunTest, DataFilesOf2GiBAreRefusedBeforeReading) {
  // Sparse files: 2 GiB, and the largest signed 32-bit size, which leaves
  // no room for the record header within a signed 32-bit flen.
  for (std::uintmax_t size : {0x80000000u, 0x7FFFFFFFu}) {
    TempDir dir;
    dir.Write("big", {});
    std::filesystem::resize_file(dir.Path("big"), size);
    RunResult r = RunVostic(dir, {"-oout.btf", "1.0.big"});
    EXPECT_EQ(r.status, 255) << size;
    EXPECT_EQ(r.err, "** File Too Large big\n") << size;
    EXPECT_FALSE(dir.Exists("out.btf")) << size;
  }
}

}  // namespace
}  // namespace fixtures
