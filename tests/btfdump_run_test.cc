// Runs the real btfdump in a scratch directory on BTF files and compressed
// record files made by the real vostic and ruvolt, on copies of them broken
// byte by byte, and on files that are neither; checks standard output,
// standard error, the exit status and the files that extract leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "tests/program_run.h"
#include "tests/programs.h"
#include "tests/stream_testing.h"

namespace {

using fixtures::Bytes;
using fixtures::Cat;
using fixtures::Hex;
using fixtures::RunBtfdump;
using fixtures::RunResult;
using fixtures::RunRuvolt;
using fixtures::RunSetup;
using fixtures::RunVostic;
using fixtures::Str;
using fixtures::TempDir;

const std::string kHint = "Try 'btfdump --help' for more information.\n";
const std::string kNeither = "neither a BTF file nor a compressed record file";

std::vector<std::string> Args(const std::string& first,
                              const std::vector<std::string>& rest) {
  std::vector<std::string> out = {first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

RunResult Dump(const TempDir& dir, const std::vector<std::string>& args) {
  return RunBtfdump(dir, args);
}

void Vostic(const TempDir& dir, const std::vector<std::string>& args) {
  RunResult r = RunVostic(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
}

void Ruvolt(const TempDir& dir, const std::vector<std::string>& args) {
  RunResult r = RunRuvolt(dir, args);
  ASSERT_EQ(r.status, 0) << r.out;
}

Bytes Compress(const Bytes& content) {
  return testing_ref::CompressedStream(content);
}

// Words of a small vocabulary, so that some of it compresses.
Bytes Text(std::size_t n) {
  static const char* kWords[] = {"record ", "file ", "stream ", "header ",
                                 "the ",    "of ",   "bytes ",  "entry "};
  Bytes out;
  for (std::uint32_t x = 12345; out.size() < n;) {
    x = x * 1103515245 + 12345;
    for (const char* p = kWords[(x >> 16) % 8]; *p != '\0'; ++p) {
      out.push_back(static_cast<std::uint8_t>(*p));
    }
  }
  out.resize(n);
  return out;
}

// a.btf, 163 bytes (vostic -oa.btf -tAB 1.2.f, with f holding "xyz"):
//     0  fd ff ff ff   entry mark
//     4  97 00 00 00   flen 151 = 140 + 8 + 3
//     8  00            compac
//     9  ff            fmark
//    10  01 00         fnum 1
//    12  ...           fname, fval (52), atype (54), reserved (56 to 147)
//   148  01 00 02 00   rtype 1, stype 2
//   152  03 00 00 00   rlen 3
//   156  78 79 7a      the body
//   159  fd ff 00 00   end mark
// c.btf, 164 bytes: the same with -c:
//     4  98 00 00 00   flen 152
//     8  80            compac
//   148  0a            literal run of 11 bytes, the record of a.btf:
//   149  01 00 02 00 03 00 00 00 78 79 7a  (its rlen at 153, decoded 4)
//   160  fd ff 00 00   end mark
// l.btf, 330 bytes (vostic -ol.btf -tL @1.2.3.4.5.n.btf, where n.btf is
// vostic -on.btf -tN 3.0.g with g holding "gg"):
//     0  entry mark; flen at 4 is 160 = 140 + 20
//   148  00 00 00 00 0c 00 00 00   link record: rtype 0, stype 0, rlen 12
//   156  02 00                     lfnum 2
//   158  01 00 02 00 .. 05 00      the five attributes
//   168  fd ff ff ff   entry mark of file 2
//   172  96 00 00 00   flen 150; compac at 176, fmark 177, fnum at 178
//   316  03 00 00 00 02 00 00 00 67 67   data record rtype 3, rlen 2, "gg"
//   326  fd ff 00 00   end mark
// r.rec, 21 bytes (ruvolt over 17 bytes "a"):
//     0  6f 56 75 52 65 52 74 6c 74 61 44 63   "RuVoltRecDat", each group
//                                              of four low byte first
//    12  11 00 00 00   content size 17
//    16  00 61         literal run: one "a"
//    18  f0 f0 01      extended match: length 16, distance 1
void MakeFixtures(const TempDir& dir) {
  dir.Write("f", Str("xyz"));
  dir.Write("g", Str("gg"));
  dir.Write("r.rec", Bytes(17, 'a'));
  Vostic(dir, {"-oa.btf", "-tAB", "1.2.f"});
  Vostic(dir, {"-c", "-oc.btf", "-tAB", "1.2.f"});
  Vostic(dir, {"-on.btf", "-tN", "3.0.g"});
  Vostic(dir, {"-ol.btf", "-tL", "@1.2.3.4.5.n.btf"});
  Ruvolt(dir, {"r.rec"});
  ASSERT_EQ(dir.Read("a.btf").size(), 163u);
  ASSERT_EQ(dir.Read("c.btf").size(), 164u);
  ASSERT_EQ(dir.Read("l.btf").size(), 330u);
  ASSERT_EQ(dir.Read("r.rec"),
            Cat({Str("oVuReRtltaDc"), Hex("11 00 00 00 00 61 f0 f0 01")}));
}

struct Edit {
  std::size_t off;
  std::uint8_t byte;
};

struct Broken {
  const char* fixture;
  std::vector<Edit> edits;
  long cut;                        // new length, or -1
  Bytes append;                    // after the edits and the cut
  std::vector<std::string> lines;  // what test prints, after "<name>: "
};

std::vector<Broken> BrokenCases() {
  const std::string dec0 =
      " at offset 0 of the decoded records of the entry at offset 0";
  return {
      {"a.btf", {}, -1, {}, {"OK"}},
      // A file is a BTF file only if it begins with one of the two marks.
      {"a.btf", {{0, 0xfc}}, -1, {}, {kNeither}},
      {"a.btf", {{3, 0xfe}}, -1, {}, {kNeither}},
      {"a.btf", {}, 3, {}, {kNeither}},
      {"a.btf",
       {{8, 0x40}},
       -1,
       {},
       {"compac 0x40, neither 0x00 nor 0x80 at offset 8"}},
      {"a.btf", {{9, 0x00}}, -1, {}, {"fmark 0x00, not 0xff at offset 9"}},
      {"a.btf", {{4, 0x8b}}, -1, {}, {"flen 139 is below 140 at offset 4"}},
      // flen 155 reaches the end of the file exactly (taking the end mark
      // into the entry); 156 is one byte beyond it.
      {"a.btf",
       {{4, 0x9b}},
       -1,
       {},
       {"record header cut short by the end of the entry at offset 159"}},
      {"a.btf",
       {{4, 0x9c}},
       -1,
       {},
       {"flen 156 runs past the end of the file at offset 4"}},
      {"a.btf",
       {{4, 0xff}, {5, 0xff}, {6, 0xff}, {7, 0xff}},
       -1,
       {},
       {"flen 4294967295 runs past the end of the file at offset 4"}},
      // flen 152: one byte of the end mark belongs to the entry.
      {"a.btf",
       {{4, 0x98}},
       -1,
       {},
       {"record header cut short by the end of the entry at offset 159"}},
      // flen 150: the 3-byte body has only 2 bytes left.
      {"a.btf",
       {{4, 0x96}},
       -1,
       {},
       {"record of rlen 3 runs past the end of the entry at offset 148"}},
      {"a.btf",
       {{152, 0xff}, {153, 0xff}, {154, 0xff}, {155, 0xff}},
       -1,
       {},
       {"record of rlen 4294967295 runs past the end of the entry at offset "
        "148"}},
      // rtype 0 makes it a link record, which must have rlen 12.
      {"a.btf",
       {{148, 0x00}},
       -1,
       {},
       {"link record of rlen 3, not 12 at offset 148"}},
      {"a.btf", {{161, 0x01}}, -1, {}, {"bad mark fd ff 01 00 at offset 159"}},
      {"a.btf", {}, 161, {}, {"file ends inside a mark at offset 159"}},
      {"a.btf", {}, 159, {}, {"file ends without an end mark at offset 159"}},
      {"a.btf", {}, 100, {}, {"file ends inside a file header at offset 4"}},
      {"a.btf", {}, -1, Hex("00"), {"bytes after the end mark at offset 163"}},
      {"a.btf",
       {},
       -1,
       Hex("fd ff 00 00"),
       {"bytes after the end mark at offset 163"}},

      {"c.btf", {}, -1, {}, {"OK"}},
      // A literal run of 12 with 11 bytes left.
      {"c.btf",
       {{148, 0x0b}},
       -1,
       {},
       {"compressed stream: token cut short by the end of the stream at offset "
        "148"}},
      // flen 151: the stream loses its last byte.
      {"c.btf",
       {{4, 0x97}},
       -1,
       {},
       {"compressed stream: token cut short by the end of the stream at offset "
        "148"}},
      // 20 01: a match at distance 1 before anything was produced.
      {"c.btf",
       {{148, 0x20}},
       -1,
       {},
       {"compressed stream: match reaches before the start of the stream at "
        "offset 148"}},
      {"c.btf",
       {{148, 0x20}, {149, 0x00}},
       -1,
       {},
       {"compressed stream: match distance 0 at offset 148"}},
      // Inside the literal run: the record's rlen, then its rtype.
      {"c.btf",
       {{153, 0x04}},
       -1,
       {},
       {"record of rlen 4 runs past the end of the entry" + dec0}},
      {"c.btf",
       {{149, 0x00}},
       -1,
       {},
       {"link record of rlen 3, not 12" + dec0}},

      {"l.btf", {}, -1, {}, {"OK"}},
      {"l.btf",
       {{152, 0x0b}},
       -1,
       {},
       {"link record of rlen 11, not 12 at offset 148"}},
      {"l.btf", {{168, 0xfe}}, -1, {}, {"bad mark fe ff ff ff at offset 168"}},
      {"l.btf", {{170, 0x00}}, -1, {}, {"bad mark fd ff 00 ff at offset 168"}},
      {"l.btf",
       {{176, 0x80}},
       -1,
       {},
       {"compac 0x80 differs from the first entry's 0x00 at offset 176"}},
      // Numbers that do not match are warnings: the file still passes.
      {"l.btf",
       {{156, 0x07}},
       -1,
       {},
       {"warning: link to file 7, which no entry bears at offset 148", "OK"}},
      {"l.btf",
       {{178, 0x01}},
       -1,
       {},
       {"warning: file number 1 borne by more than one entry at offset 178",
        "warning: link to file 2, which no entry bears at offset 148", "OK"}},

      {"r.rec", {}, -1, {}, {"OK"}},
      {"r.rec",
       {{12, 0x12}},
       -1,
       {},
       {"stream decodes to 17 bytes, content size says 18 at offset 12"}},
      // The size field says 2^30 - 8, the most ruvolt handles: refused by
      // the stream's length, nothing allocated.
      {"r.rec",
       {{12, 0xf8}, {13, 0xff}, {14, 0xff}, {15, 0x3f}},
       -1,
       {},
       {"stream decodes to 17 bytes, content size says 1073741816 at offset "
        "12"}},
      {"r.rec",
       {{15, 0x40}},
       -1,
       {},
       {"content size 1073741841 is more than the 1073741816 bytes ruvolt "
        "handles at offset 12"}},
      {"r.rec",
       {{12, 0x10}},
       -1,
       {},
       {"stream decodes to more than the content size 16 at offset 18"}},
      {"r.rec",
       {{20, 0x00}},
       -1,
       {},
       {"compressed stream: match distance 0 at offset 18"}},
      {"r.rec",
       {{20, 0x02}},
       -1,
       {},
       {"compressed stream: match reaches before the start of the stream at "
        "offset 18"}},
      {"r.rec",
       {},
       20,
       {},
       {"compressed stream: token cut short by the end of the stream at offset "
        "18"}},
      {"r.rec", {}, 14, {}, {"file ends inside the content size at offset 12"}},
      // The magic must be whole: its first and its last character.
      {"r.rec", {{0, 0x6e}}, -1, {}, {kNeither}},
      {"r.rec", {{11, 0x43}}, -1, {}, {kNeither}},
      {"r.rec", {}, 11, {}, {kNeither}},
      {"r.rec", {}, 0, {}, {"empty file"}},
  };
}

TEST(BtfdumpTest, TestReportsEveryBrokenCopy) {
  TempDir dir;
  MakeFixtures(dir);
  const std::vector<Broken> cases = BrokenCases();
  std::vector<std::string> names;
  std::vector<std::string> passing;
  std::map<std::string, const Broken*> by_name;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Broken& c = cases[i];
    Bytes b = dir.Read(c.fixture);
    for (const Edit& e : c.edits) b[e.off] = e.byte;
    if (c.cut >= 0) b.resize(static_cast<std::size_t>(c.cut));
    b.insert(b.end(), c.append.begin(), c.append.end());
    const std::string name = "case" + std::to_string(i);
    dir.Write(name, b);
    names.push_back(name);
    by_name[name] = &c;
    if (c.lines.back() == "OK") passing.push_back(name);
  }
  RunResult r = Dump(dir, Args("test", names));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // Group the output by the name in front of each line.
  std::map<std::string, std::vector<std::string>> got;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t nl = r.out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "unterminated line";
    const std::string line = r.out.substr(pos, nl - pos);
    const std::size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    got[line.substr(0, colon)].push_back(line.substr(colon + 2));
    pos = nl + 1;
  }
  for (const std::string& name : names) {
    const Broken& c = *by_name[name];
    std::string what = std::string(c.fixture);
    for (const Edit& e : c.edits) {
      what += " [" + std::to_string(e.off) + "]=" + std::to_string(e.byte);
    }
    if (c.cut >= 0) what += " cut to " + std::to_string(c.cut);
    if (!c.append.empty()) what += " + " + fixtures::ToHex(c.append);
    EXPECT_EQ(got[name], c.lines) << name << ": " << what;
  }
  // Only passing files: status 0.
  RunResult ok = Dump(dir, Args("test", passing));
  EXPECT_EQ(ok.status, 0) << ok.out;
}

TEST(BtfdumpTest, NestedFileWithoutEntriesIsOnlyAWarning) {
  // vostic links to a nested file that holds only the end mark: the link's
  // number is borne by no entry, which is legitimate.
  TempDir dir;
  dir.Write("empty.btf", Hex("fd ff 00 00"));
  Vostic(dir, {"-oe.btf", "@1.0.0.0.0.empty.btf"});
  RunResult r = Dump(dir, {"test", "e.btf", "empty.btf"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "e.btf: warning: link to file 2, which no entry bears at offset "
            "148\n"
            "e.btf: OK\n"
            "empty.btf: OK\n");
}

TEST(BtfdumpTest, ListShowsEveryEntryAndRecord) {
  TempDir dir;
  dir.Write("f", Str("xyz"));
  dir.Write("g", Str("gg"));
  dir.Write("r.rec", Bytes(17, 'a'));
  dir.Write("rs.rec", Bytes(17, 'a'));
  Vostic(dir, {"-on.btf", "-tN", "3.0.g"});
  Vostic(dir, {"-oshow.btf", "-tA%b", "-a0x1234", "-f0x56", "1.2.f",
               "@1.2.3.4.0x10.n.btf"});
  Vostic(dir, {"-c", "-ocshow.btf", "-tA%b", "-a0x1234", "-f0x56", "1.2.f",
               "@1.2.3.4.0x10.n.btf"});
  Vostic(dir, {"-otab.btf", "-tA\tB", "N"});
  Ruvolt(dir, {"r.rec"});
  Ruvolt(dir, {"-s", "rs.rec"});
  // The compacted entries' flen: 140 + their records compressed.
  const Bytes first = Hex(
      "01 00 02 00 03 00 00 00 78 79 7a"  // data record
      "00 00 00 00 0c 00 00 00 02 00 01 00 02 00 03 00 04 00 10 00");  // link
  const Bytes second = Hex("03 00 00 00 02 00 00 00 67 67");
  const std::string flen1 = std::to_string(140 + Compress(first).size());
  const std::string flen2 = std::to_string(140 + Compress(second).size());

  RunResult r = Dump(
      dir, {"list", "show.btf", "cshow.btf", "tab.btf", "r.rec", "rs.rec"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // "A%b" comes back as "A b" (the percent sign gives the ideographic
  // space); the tab of "A\tB" is escaped.
  const std::string name = "\"A b\"";
  EXPECT_EQ(r.out,
            "show.btf: BTF file\n"
            "file 1 " +
                name +
                " compac 0x00 flen 171 fval 0x0056 atype 0x1234\n"
                "  [0] data rtype 1 stype 0x0002 rlen 3\n"
                "  [1] link file 2 atr 0x1 0x2 0x3 0x4 0x10\n"
                "file 2 \"N\" compac 0x00 flen 150 fval 0x0000 atype 0x0000\n"
                "  [0] data rtype 3 stype 0x0000 rlen 2\n"
                "cshow.btf: BTF file\n"
                "file 1 " +
                name + " compac 0x80 flen " + flen1 +
                " decoded 31 fval 0x0056 atype 0x1234\n"
                "  [0] data rtype 1 stype 0x0002 rlen 3\n"
                "  [1] link file 2 atr 0x1 0x2 0x3 0x4 0x10\n"
                "file 2 \"N\" compac 0x80 flen " +
                flen2 +
                " decoded 10 fval 0x0000 atype 0x0000\n"
                "  [0] data rtype 3 stype 0x0000 rlen 2\n"
                "tab.btf: BTF file\n"
                "file 1 \"A\\x09B\" compac 0x00 flen 140 fval 0x0000 "
                "atype 0x0000\n"
                // 21 bytes for 17: the percentage ruvolt shows.
                "r.rec: record file, normal magic, content 17 bytes, stored 21 "
                "= 16 header + 5 stream, ratio 123%\n"
                "rs.rec: record file, system-process magic, content 17 bytes, "
                "stored 21 = 16 header + 5 stream, ratio 123%\n");
}

// LC_ALL for the runs started while it lives; the test's own environment
// is put back after.
class LocaleOfRuns {
 public:
  explicit LocaleOfRuns(const char* name) {
    if (const char* old = std::getenv("LC_ALL")) old_ = old;
    setenv("LC_ALL", name, 1);
  }
  ~LocaleOfRuns() {
    if (old_.has_value()) {
      setenv("LC_ALL", old_->c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
  }
  LocaleOfRuns(const LocaleOfRuns&) = delete;
  LocaleOfRuns& operator=(const LocaleOfRuns&) = delete;

 private:
  std::optional<std::string> old_;
};

// Whether a program of this build can show names in UTF-8 under C.UTF-8:
// the locale is there and iconv converts EUC-JP to UTF-8. Under a user-mode
// emulator the target's C library may have neither.
bool Utf8NamesHere() {
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  const bool locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  std::setlocale(LC_CTYPE, before.c_str());
  const iconv_t cd = iconv_open("UTF-8", "EUC-JP");
  const bool converts =
      cd != reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));
  if (converts) iconv_close(cd);
  return locale && converts;
}

// 0x2422 hiragana a, 0x3021 the ideograph U+4E9C, 0x216F the yen sign (what
// vostic makes of a backslash), then A and a tab.
const std::string kJisName = "\xa4\xa2\xb0\xa1\\A\t";

TEST(BtfdumpTest, NamesInTheLocalesCharacterSet) {
  if (!Utf8NamesHere()) {
    GTEST_SKIP() << "no C.UTF-8 locale or no EUC-JP conversion here";
  }
  TempDir dir;
  dir.Write("f", Str("xyz"));
  Vostic(dir, {"-ojp.btf", "-t" + kJisName, "1.0.f"});
  const std::string rest =
      " compac 0x00 flen 151 fval 0x0000 atype 0x0000\n"
      "  [0] data rtype 1 stype 0x0000 rlen 3\n";
  const struct {
    const char* locale;
    std::string name;
  } cases[] = {
      {"C.UTF-8",
       "\xe3\x81\x82\xe4\xba\x9c\xef\xbf\xa5"
       "A\\x09"},
      {"C", "\\x{2422}\\x{3021}\\x{216f}A\\x09"},
      {"POSIX", "\\x{2422}\\x{3021}\\x{216f}A\\x09"},
  };
  for (const auto& c : cases) {
    LocaleOfRuns locale(c.locale);
    RunResult r = Dump(dir, {"list", "jp.btf"});
    EXPECT_EQ(r.status, 0) << c.locale;
    EXPECT_EQ(r.out, "jp.btf: BTF file\nfile 1 \"" + c.name + "\"" + rest)
        << c.locale;
    // The JSON document is UTF-8 under every locale.
    RunResult j = Dump(dir, {"list", "--json", "jp.btf"});
    const auto doc = nlohmann::json::parse(j.out);
    const auto& entry = doc["files"][0]["entries"][0];
    EXPECT_EQ(entry["name"],
              "\xe3\x81\x82\xe4\xba\x9c\xef\xbf\xa5"
              "A\\x09")
        << c.locale;
    EXPECT_EQ(entry["name_units"],
              nlohmann::json::array({0x2422, 0x3021, 0x216F, 0x2341, 0x09}));
  }
}

// What the text listing of one file would be, made from its JSON object:
// standard output and standard error.
void TextOfListing(const nlohmann::json& f, std::string* out,
                   std::string* err) {
  char buf[256];
  const std::string path = f["path"];
  if (f["kind"] == "btf") {
    *out += path + ": BTF file\n";
    for (const auto& e : f["entries"]) {
      std::snprintf(buf, sizeof buf, " compac 0x%02x flen %u",
                    e["compac"].get<unsigned>(), e["flen"].get<unsigned>());
      *out += "file " + std::to_string(e["fnum"].get<int>()) + " \"" +
              e["name"].get<std::string>() + "\"" + buf;
      if (!e["decoded"].is_null()) {
        *out += " decoded " + std::to_string(e["decoded"].get<std::uint64_t>());
      }
      std::snprintf(buf, sizeof buf, " fval 0x%04x atype 0x%04x\n",
                    e["fval"].get<unsigned>(), e["atype"].get<unsigned>());
      *out += buf;
      for (const auto& r : e["records"]) {
        *out += "  [" + std::to_string(r["index"].get<int>()) + "] ";
        if (r["kind"] == "link") {
          *out += "link file " + std::to_string(r["lfnum"].get<int>()) + " atr";
          for (const auto& a : r["atr"]) {
            std::snprintf(buf, sizeof buf, " 0x%x", a.get<unsigned>());
            *out += buf;
          }
          *out += "\n";
        } else {
          std::snprintf(buf, sizeof buf, "data rtype %d stype 0x%04x rlen %u\n",
                        r["rtype"].get<int>(), r["stype"].get<unsigned>(),
                        r["rlen"].get<unsigned>());
          *out += buf;
        }
      }
    }
  }
  if (f.contains("record")) {
    const auto& r = f["record"];
    *out += path + ": record file, " + r["magic"].get<std::string>() +
            " magic, content " + std::to_string(r["content_size"].get<int>()) +
            " bytes, stored " + std::to_string(r["stored"].get<int>()) + " = " +
            std::to_string(r["header"].get<int>()) + " header + " +
            std::to_string(r["stream"].get<int>()) + " stream, ratio " +
            (r["ratio_percent"].is_null()
                 ? std::string("-")
                 : std::to_string(r["ratio_percent"].get<int>()) + "%") +
            "\n";
  }
  if (!f["ok"].get<bool>()) {
    *err += "btfdump: " + path + ": " + f["message"].get<std::string>() + "\n";
  }
}

// A fault's parts and its text agree.
void ExpectFaultText(const nlohmann::json& fault, const std::string& where) {
  if (fault.is_null()) return;
  std::string text = fault["what"].get<std::string>() + " at offset " +
                     std::to_string(fault["offset"].get<std::uint64_t>());
  if (!fault["entry_offset"].is_null()) {
    text += " of the decoded records of the entry at offset " +
            std::to_string(fault["entry_offset"].get<std::uint64_t>());
  }
  EXPECT_EQ(fault["text"], text) << where;
}

// The JSON of list and test, parsed, says what the text says: the text made
// again from each document equals the text printed, the codes of every name
// are those of the file's header, and the sizes add up.
TEST(BtfdumpTest, JsonCarriesTheFactsOfTheText) {
  TempDir dir;
  MakeFixtures(dir);
  dir.Write("rs.rec", Bytes(40, 'a'));
  Ruvolt(dir, {"-s", "rs.rec"});
  dir.Write("empty", {});
  dir.Write("neither", Str("hello"));
  dir.Write("bad\x1b\"\\name", Str("hello"));
  Vostic(dir, {"-ojp.btf", "-t" + kJisName, "1.0.f", "@1.0.0.0.0.l.btf"});
  Vostic(dir, {"-c", "-ocl.btf", "-tA%b", "-a0x8001", "-f7", "1.2.f",
               "@1.0.0.0.0.l.btf"});
  Bytes bad = dir.Read("c.btf");
  bad[153] = 0x04;  // rlen 4 inside the compacted records
  dir.Write("badc.btf", bad);
  dir.Write("empty.btf", Hex("fd ff 00 00"));
  Vostic(dir, {"-oe.btf", "@1.0.0.0.0.empty.btf"});  // a warning
  const std::vector<std::string> files = {
      "a.btf",           "c.btf",    "l.btf",  "jp.btf", "cl.btf",
      "e.btf",           "r.rec",    "rs.rec", "empty",  "neither",
      "bad\x1b\"\\name", "badc.btf", "missing"};
  LocaleOfRuns locale("C.UTF-8");  // names in UTF-8, as in the JSON

  RunResult text = Dump(dir, Args("list", files));
  RunResult json = Dump(dir, Args("list", Args("--json", files)));
  EXPECT_EQ(json.status, text.status);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["command"], "list");
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(doc["files"].size(), files.size());
  std::string out;
  std::string err;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = doc["files"][i];
    TextOfListing(f, &out, &err);
    ExpectFaultText(f["fault"], files[i]);
    if (f["kind"] == "btf") {
      const Bytes b = dir.Read(files[i]);
      for (const auto& e : f["entries"]) {
        // The units are the header's fname up to its first 0.
        std::vector<int> units;
        for (std::size_t k = 0; k < 20; ++k) {
          const int u =
              fixtures::GetW(b, e["offset"].get<std::size_t>() + 12 + 2 * k);
          if (u == 0) break;
          units.push_back(u);
        }
        EXPECT_EQ(e["name_units"], nlohmann::json(units)) << files[i];
        EXPECT_EQ(e["stored"].get<std::uint64_t>() + 140,
                  e["flen"].get<std::uint64_t>());
      }
    }
    if (f.contains("record")) {
      const auto& r = f["record"];
      EXPECT_EQ(r["stored"], dir.Read(files[i]).size());
      EXPECT_EQ(r["header"].get<int>() + r["stream"].get<int>(),
                r["stored"].get<int>());
    }
  }
  EXPECT_EQ(out, text.out);
  EXPECT_EQ(err, text.err);
  // Each kind of file, and the fault inside compacted records, are there.
  EXPECT_EQ(doc["files"][3]["entries"][0]["name_units"],
            nlohmann::json::array({0x2422, 0x3021, 0x216F, 0x2341, 0x09}));
  EXPECT_EQ(doc["files"][5]["warnings"][0]["what"],
            "link to file 2, which no entry bears");
  EXPECT_EQ(doc["files"][7]["record"]["magic"], "system-process");
  EXPECT_EQ(doc["files"][8]["kind"], "empty");
  EXPECT_EQ(doc["files"][9]["kind"], "plain");
  EXPECT_EQ(doc["files"][10]["path"], "bad\\x1b\\x22\\x5cname");
  EXPECT_EQ(doc["files"][11]["fault"]["entry_offset"], 0);
  EXPECT_EQ(doc["files"][12]["kind"], nullptr);

  // test: the warnings and the verdict of each file.
  text = Dump(dir, Args("test", files));
  json = Dump(dir, Args("--json", Args("test", files)));
  EXPECT_EQ(json.status, text.status);
  EXPECT_EQ(json.err, "");
  const auto tdoc = nlohmann::json::parse(json.out);
  EXPECT_EQ(tdoc["command"], "test");
  ASSERT_EQ(tdoc["files"].size(), files.size());
  out.clear();
  for (const auto& f : tdoc["files"]) {
    const std::string path = f["path"];
    for (const auto& w : f["warnings"]) {
      ExpectFaultText(w, path);
      out += path + ": warning: " + w["text"].get<std::string>() + "\n";
    }
    ExpectFaultText(f["fault"], path);
    out += path + ": " + f["message"].get<std::string>() + "\n";
  }
  EXPECT_EQ(out, text.out);
  EXPECT_EQ(tdoc["ok"], false);

  // With only passing files, and plain ones let through.
  RunResult good =
      Dump(dir, {"test", "--json", "--plain-ok", "a.btf", "neither", "empty"});
  EXPECT_EQ(good.status, 0);
  const auto gdoc = nlohmann::json::parse(good.out);
  EXPECT_EQ(gdoc["ok"], true);
  EXPECT_EQ(gdoc["files"][1]["message"], "plain, not compressed");
  EXPECT_EQ(gdoc["files"][2]["message"], "empty, not compressed");
}

TEST(BtfdumpTest, ListStopsAtTheFirstFault) {
  TempDir dir;
  MakeFixtures(dir);
  Bytes b = dir.Read("l.btf");
  b[320] = 0x09;  // rlen of the "gg" record at 316: 9, past the entry's end
  dir.Write("bad.btf", b);
  dir.Write("neither", Str("hello"));
  Bytes rec = dir.Read("r.rec");
  rec[12] = 0x12;  // content size 18 for a stream of 17
  dir.Write("bad.rec", rec);
  RunResult r = Dump(dir, {"list", "bad.btf", "bad.rec", "neither", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "bad.btf: BTF file\n"
            "file 1 \"L\" compac 0x00 flen 160 fval 0x0000 atype 0x0000\n"
            "  [0] link file 2 atr 0x1 0x2 0x3 0x4 0x5\n"
            "file 2 \"N\" compac 0x00 flen 150 fval 0x0000 atype 0x0000\n"
            "bad.rec: record file, normal magic, content 18 bytes, stored 21 "
            "= 16 header + 5 stream, ratio 116%\n");
  EXPECT_EQ(r.err,
            "btfdump: bad.btf: record of rlen 9 runs past the end of the entry "
            "at offset 316\n"
            "btfdump: bad.rec: stream decodes to 17 bytes, content size says "
            "18 at offset 12\n"
            "btfdump: neither: " +
                kNeither +
                "\n"
                "btfdump: missing: cannot open (No such file or directory)\n");
}

TEST(BtfdumpTest, OddInputsNeverHang) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0644), 0);
  dir.Write("bad\x1b[2Jname", Str("hello"));
  // Options stand anywhere: a file named like one follows "--".
  RunResult r = Dump(
      dir, {"test", "sub", "fifo", "missing", "bad\x1b[2Jname", "--", "--x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "sub: not a regular file\n"
            "fifo: not a regular file\n"
            "missing: cannot open (No such file or directory)\n"
            "bad\\x1b[2Jname: " +
                kNeither +
                "\n"
                "--x: cannot open (No such file or directory)\n");
}

TEST(BtfdumpTest, BadCommandLines) {
  TempDir dir;
  dir.Write("f", Str("xyz"));
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "no command given"},
      {{"show", "f"}, "unknown command 'show'"},
      {{"list"}, "list needs a FILE"},
      {{"test", "--"}, "test needs a FILE"},
      {{"test", "-x", "f"}, "unknown option '-x'"},
      {{"list", "-d", ".", "f"}, "option '-d' is for extract only"},
      {{"extract"}, "extract needs a FILE"},
      {{"extract", "-d"}, "option '-d' needs a value"},
      {{"extract", "-d", "."}, "extract needs a FILE"},
      {{"extract", "-d", "", "f"}, "option '-d' needs a directory"},
      {{"extract", "-x", "f"}, "unknown option '-x'"},
  };
  for (const auto& c : cases) {
    RunResult r = Dump(dir, c.args);
    std::string line;
    for (const std::string& a : c.args) line += " [" + a + "]";
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err, "btfdump: " + c.error + "\n" + kHint) << line;
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"f"});
}

// Every data record body comes out as <base>.<file number>.<index>.dat, plain
// or compacted, nested entries included; links give no file.
TEST(BtfdumpTest, ExtractGivesTheBodiesBack) {
  TempDir dir;
  const Bytes big = Text(70000);  // more than one 64 KiB piece
  dir.Write("empty", {});
  dir.Write("big", big);
  dir.Write("small", Str("small"));
  dir.Write("g", Str("gg"));
  Vostic(dir, {"-on.btf", "3.0.g"});
  Vostic(dir,
         {"-ox.btf", "1.0.empty", "2.5.big", "@1.0.0.0.0.n.btf", "3.0.small"});
  Vostic(dir, {"-c", "-oxc.btf", "1.0.empty", "2.5.big", "@1.0.0.0.0.n.btf",
               "3.0.small"});
  ASSERT_EQ(mkdir(dir.Path("out").c_str(), 0755), 0);
  RunResult r = Dump(dir, {"extract", "-d", "out", "x.btf", "xc.btf"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string expect_out;
  for (const std::string& base :
       {std::string("x.btf"), std::string("xc.btf")}) {
    expect_out += "wrote out/" + base + ".1.0.dat (0 bytes)\n" + "wrote out/" +
                  base + ".1.1.dat (70000 bytes)\n" + "wrote out/" + base +
                  ".1.3.dat (5 bytes)\n" + "wrote out/" + base +
                  ".2.0.dat (2 bytes)\n";
    EXPECT_EQ(dir.Read("out/" + base + ".1.0.dat"), Bytes{});
    EXPECT_EQ(dir.Read("out/" + base + ".1.1.dat"), big);
    EXPECT_EQ(dir.Read("out/" + base + ".1.3.dat"), Str("small"));
    EXPECT_EQ(dir.Read("out/" + base + ".2.0.dat"), Str("gg"));
  }
  EXPECT_EQ(r.out, expect_out);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path("out")),
                          std::filesystem::directory_iterator()),
            8);
}

TEST(BtfdumpTest, ExtractKeepsEntriesThatShareANumberApart) {
  // A nested file whose two entries both bear number 1: vostic gives both
  // the number 2, and each body must still come out.
  TempDir dir;
  dir.Write("a", Str("first"));
  dir.Write("b", Str("second"));
  Vostic(dir, {"-oa.btf", "1.0.a"});
  Vostic(dir, {"-ob.btf", "1.0.b", "1.0.a"});
  Bytes two = dir.Read("a.btf");
  two.resize(two.size() - 4);  // without its end mark
  dir.Write("two.btf", Cat({two, dir.Read("b.btf")}));
  Vostic(dir, {"-ox.btf", "@.....two.btf"});
  RunResult r = Dump(dir, {"extract", "x.btf"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "wrote x.btf.2.0.dat (5 bytes)\n"
            "wrote x.btf.2-2.0.dat (6 bytes)\n"
            "wrote x.btf.2-2.1.dat (5 bytes)\n");
  EXPECT_EQ(dir.Read("x.btf.2.0.dat"), Str("first"));
  EXPECT_EQ(dir.Read("x.btf.2-2.0.dat"), Str("second"));
  EXPECT_EQ(dir.Read("x.btf.2-2.1.dat"), Str("first"));
}

TEST(BtfdumpTest, ExtractDecodesRecordFiles) {
  TempDir dir;
  const Bytes text = Text(100000);
  ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0755), 0);
  dir.Write("sub/t.rec", text);
  dir.Write("s.rec", Text(3000));
  Ruvolt(dir, {"sub/t.rec"});
  Ruvolt(dir, {"-s", "s.rec"});
  ASSERT_LT(dir.Read("sub/t.rec").size(), text.size());
  ASSERT_EQ(dir.Read("s.rec")[3], 'r');  // the system-process magic
  // The output is named after the last part of the path, in DIR (here the
  // current directory).
  RunResult r = Dump(dir, {"extract", "sub/t.rec", "s.rec"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "wrote t.rec.dec (100000 bytes)\n"
            "wrote s.rec.dec (3000 bytes)\n");
  EXPECT_EQ(dir.Read("t.rec.dec"), text);
  EXPECT_EQ(dir.Read("s.rec.dec"), Text(3000));
}

TEST(BtfdumpTest, ExtractNeverOverwrites) {
  TempDir dir;
  dir.Write("a", Str("first"));
  dir.Write("b", Str("second"));
  dir.Write("c", Str("third"));
  dir.Write("t.rec", Text(1000));
  Vostic(dir, {"-ox.btf", "1.0.a", "1.0.b", "1.0.c"});
  Ruvolt(dir, {"t.rec"});
  ASSERT_EQ(dir.Read("t.rec")[3], 'R');
  // An existing file and a dangling link where outputs would go: neither
  // may be written through.
  dir.Write("x.btf.1.1.dat", Str("keep"));
  ASSERT_EQ(symlink("target", dir.Path("x.btf.1.2.dat").c_str()), 0);
  dir.Write("t.rec.dec", Str("keep too"));
  RunResult r = Dump(dir, {"extract", "x.btf", "t.rec"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "wrote x.btf.1.0.dat (5 bytes)\n");
  EXPECT_EQ(r.err,
            "btfdump: x.btf.1.1.dat: already exists, not overwritten "
            "(--force replaces it)\n"
            "btfdump: x.btf.1.2.dat: already exists, not overwritten "
            "(--force replaces it)\n"
            "btfdump: t.rec.dec: already exists, not overwritten "
            "(--force replaces it)\n");
  EXPECT_EQ(dir.Read("x.btf.1.0.dat"), Str("first"));
  EXPECT_EQ(dir.Read("x.btf.1.1.dat"), Str("keep"));
  EXPECT_FALSE(dir.Exists("target"));
  EXPECT_EQ(dir.Read("t.rec.dec"), Str("keep too"));
}

TEST(BtfdumpTest, ExtractRemovesWhatItCouldNotWriteWhole) {
  TempDir dir;
  dir.Write("small", Str("small"));
  dir.Write("big", Text(70000));
  Vostic(dir, {"-ox.btf", "1.0.small", "1.0.big", "1.0.small"});
  ASSERT_EQ(mkdir(dir.Path("out").c_str(), 0755), 0);
  RunResult r = RunBtfdump(dir, {"extract", "-d", "out", "x.btf"},
                           RunSetup{.file_size = 4096});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "wrote out/x.btf.1.0.dat (5 bytes)\n"
            "wrote out/x.btf.1.2.dat (5 bytes)\n");
  EXPECT_EQ(r.err, "btfdump: out/x.btf.1.1.dat: cannot write (" +
                       std::string(std::strerror(EFBIG)) + ")\n");
  EXPECT_FALSE(dir.Exists("out/x.btf.1.1.dat"));
  EXPECT_EQ(dir.Read("out/x.btf.1.2.dat"), Str("small"));
}

// A DIR that cannot take the outputs is told once, before any file.
TEST(BtfdumpTest, ExtractNeedsItsDirectory) {
  TempDir dir;
  MakeFixtures(dir);
  const std::vector<std::string> before = dir.List();
  const struct {
    const char* dir;
    std::string err;
  } cases[] = {
      {"none", "btfdump: none: cannot open (" +
                   std::string(std::strerror(ENOENT)) + ")\n"},
      {"f", "btfdump: f: not a directory\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Dump(dir, {"extract", "-d", c.dir, "l.btf", "r.rec"});
    EXPECT_EQ(r.status, 1) << c.dir;
    EXPECT_EQ(r.out, "") << c.dir;
    EXPECT_EQ(r.err, c.err) << c.dir;
  }
  EXPECT_EQ(dir.List(), before);
}

TEST(BtfdumpTest, ExtractWritesNothingForABrokenFile) {
  TempDir dir;
  MakeFixtures(dir);
  Bytes b = dir.Read("l.btf");
  b.resize(b.size() - 1);  // the end mark cut short, after both entries
  dir.Write("cut.btf", b);
  Bytes rec = dir.Read("r.rec");
  rec[12] = 0x12;  // content size 18 for a stream of 17
  dir.Write("bad.rec", rec);
  ASSERT_EQ(mkdir(dir.Path("out").c_str(), 0755), 0);
  RunResult r = Dump(dir, {"extract", "-d", "out/", "cut.btf", "bad.rec"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "btfdump: cut.btf: file ends inside a mark at offset 326\n"
            "btfdump: bad.rec: stream decodes to 17 bytes, content size says "
            "18 at offset 12\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("out")));
}

TEST(BtfdumpTest, RefusesToDecodeAnAbsurdEntry) {
  // A compacted entry of 25 MB that would decode to 2^31 + 1 bytes, more
  // than vostic ever writes: one literal, then 8388608 matches of 256 at
  // distance 1. It is refused at the token that goes beyond 2^31, before
  // anything is set aside for it.
  TempDir dir;
  const std::size_t tokens = std::size_t{1} << 23;
  Bytes stream = Hex("00 61");
  stream.reserve(2 + 3 * tokens);
  for (std::size_t i = 0; i < tokens; ++i) {
    stream.insert(stream.end(), {0xff, 0xf0, 0x01});
  }
  fixtures::HeaderFields f;
  f.flen = static_cast<std::uint32_t>(140 + stream.size());
  f.compac = 0x80;
  dir.Write("huge.btf", Cat({fixtures::EntryMark(), fixtures::Header(f), stream,
                             fixtures::EndMark()}));
  const std::size_t last = 148 + 2 + 3 * (tokens - 1);
  RunResult r = Dump(dir, {"test", "huge.btf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "huge.btf: compressed records decode to more than the 2147483648 "
            "bytes this tool holds in memory at offset " +
                std::to_string(last) + "\n");
}

// --- memory ----------------------------------------------------------------
// The address sanitizer needs far more address space than any limit here.
#if !defined(__SANITIZE_ADDRESS__)

// A compacted entry whose one data record holds `body` bytes "a", and a
// record file of as many; both streams hand most of it out as matches.
void WriteRunsOfA(const TempDir& dir, std::size_t tokens) {
  const std::uint32_t body = static_cast<std::uint32_t>(1 + 256 * tokens);
  Bytes content = Hex("01 00 00 00");
  fixtures::PutL(&content, body);
  content.push_back('a');  // the record header and the body's first byte
  Bytes stream = {static_cast<std::uint8_t>(content.size() - 1)};
  stream.insert(stream.end(), content.begin(), content.end());
  Bytes rec = Str("oVuReRtltaDc");
  fixtures::PutL(&rec, body);
  rec.insert(rec.end(), {0x00, 'a'});
  for (std::size_t i = 0; i < tokens; ++i) {
    stream.insert(stream.end(), {0xff, 0xf0, 0x01});
    rec.insert(rec.end(), {0xff, 0xf0, 0x01});
  }
  fixtures::HeaderFields f;
  f.flen = static_cast<std::uint32_t>(140 + stream.size());
  f.compac = 0x80;
  dir.Write("a.btf", Cat({fixtures::EntryMark(), fixtures::Header(f), stream,
                          fixtures::EndMark()}));
  dir.Write("a.rec", rec);
}

// How many bytes of the file are not "a"; -1 when it cannot be read.
long NotA(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  long other = 0;
  std::vector<char> buf(1 << 16);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) ||
         in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      other += buf[static_cast<std::size_t>(i)] != 'a';
  }
  return other;
}

// 64 MiB of content in a compacted entry and in a record file, tested and
// extracted in 16 MiB of address space: decoding keeps the history, never
// the content, and extract writes as it decodes.
TEST(BtfdumpTest, DecodesInFixedMemory) {
  if (!program_run::AddressSpaceLimitHolds()) {
    GTEST_SKIP() << "an address-space limit does not hold here (as under a "
                    "user-mode emulator)";
  }
  TempDir dir;
  const std::size_t tokens = std::size_t{1} << 18;
  const std::size_t size = 1 + 256 * tokens;
  WriteRunsOfA(dir, tokens);
  ASSERT_EQ(mkdir(dir.Path("out").c_str(), 0755), 0);
  const RunSetup tight{.address_space = rlim_t{16} << 20};
  RunResult t = RunBtfdump(dir, {"test", "a.btf", "a.rec"}, tight);
  EXPECT_EQ(t.status, 0) << t.Describe() << t.err;
  EXPECT_EQ(t.out, "a.btf: OK\na.rec: OK\n");
  RunResult x =
      RunBtfdump(dir, {"extract", "-d", "out", "a.btf", "a.rec"}, tight);
  EXPECT_EQ(x.status, 0) << x.Describe() << x.err;
  EXPECT_EQ(x.out, "wrote out/a.btf.1.0.dat (" + std::to_string(size) +
                       " bytes)\nwrote out/a.rec.dec (" + std::to_string(size) +
                       " bytes)\n");
  for (const char* name : {"out/a.btf.1.0.dat", "out/a.rec.dec"}) {
    EXPECT_EQ(std::filesystem::file_size(dir.Path(name)), size) << name;
    EXPECT_EQ(NotA(dir.Path(name)), 0) << name;
  }
}

// Under every address-space limit from one that the program cannot even be
// loaded in to one that it needs no more than: either the run is whole, or
// each file that could not be had is told "out of memory" with status 1,
// leaving no output behind. Never a signal.
TEST(BtfdumpTest, AShortageOfMemoryIsAMessage) {
  if (!program_run::AddressSpaceLimitHolds()) {
    GTEST_SKIP() << "an address-space limit does not hold here (as under a "
                    "user-mode emulator)";
  }
  TempDir dir;
  WriteRunsOfA(dir, 4096);  // about 1 MiB each
  const std::string size = std::to_string(1 + 256 * 4096);
  const std::string wrote_btf =
      "wrote out/a.btf.1.0.dat (" + size + " bytes)\n";
  const std::string wrote_rec = "wrote out/a.rec.dec (" + size + " bytes)\n";
  int whole = 0;
  int short_of_memory = 0;
  for (rlim_t kib = 1024; kib <= 8192; kib += 32) {
    std::filesystem::remove_all(dir.Path("out"));
    ASSERT_EQ(mkdir(dir.Path("out").c_str(), 0755), 0);
    const RunResult r =
        RunBtfdump(dir, {"extract", "-d", "out", "a.btf", "a.rec"},
                   {.address_space = kib << 10});
    const std::string where =
        std::to_string(kib) + " KiB: " + r.Describe() + "\n" + r.out + r.err;
    ASSERT_GE(r.status, 0) << where;
    // The loader's status: too little even to start the program.
    if (r.status == 127) continue;
    if (r.status == 0) {
      ++whole;
      EXPECT_EQ(r.out, wrote_btf + wrote_rec) << where;
      continue;
    }
    ++short_of_memory;
    ASSERT_EQ(r.status, 1) << where;
    // What is written is whole; what is not is told and left nowhere.
    const bool btf = r.out.find(wrote_btf) != std::string::npos;
    const bool rec = r.out.find(wrote_rec) != std::string::npos;
    std::string told =
        (btf ? "" : "btfdump: a.btf: out of memory\n") +
        std::string(rec ? "" : "btfdump: a.rec: out of memory\n");
    if (!btf && !rec && r.err == "btfdump: out of memory\n") told = r.err;
    EXPECT_EQ(r.err, told) << where;
    EXPECT_EQ(dir.Exists("out/a.btf.1.0.dat"), btf) << where;
    EXPECT_EQ(dir.Exists("out/a.rec.dec"), rec) << where;
    if (btf) {
      EXPECT_EQ(NotA(dir.Path("out/a.btf.1.0.dat")), 0) << where;
    }
  }
  EXPECT_GT(short_of_memory, 0);
  EXPECT_GT(whole, 0);
}

// The same for list --json: whatever the limit, standard output is one
// whole JSON document (or nothing, when memory runs out before it begins),
// and a file that memory did not suffice for says so in it.
TEST(BtfdumpTest, AShortageOfMemoryLeavesWholeJson) {
  if (!program_run::AddressSpaceLimitHolds()) {
    GTEST_SKIP() << "an address-space limit does not hold here (as under a "
                    "user-mode emulator)";
  }
  TempDir dir;
  WriteRunsOfA(dir, 4096);
  dir.Write("bad\x01name", Str("plain"));
  int whole = 0;
  int short_of_memory = 0;
  for (rlim_t kib = 1024; kib <= 8192; kib += 32) {
    const RunResult r =
        RunBtfdump(dir, {"list", "--json", "a.btf", "bad\x01name", "a.rec"},
                   {.address_space = kib << 10});
    const std::string where =
        std::to_string(kib) + " KiB: " + r.Describe() + "\n" + r.out + r.err;
    ASSERT_GE(r.status, 0) << where;
    if (r.status == 127) continue;
    ASSERT_EQ(r.status, 1) << where;  // the plain file fails
    if (r.out.empty()) {
      EXPECT_EQ(r.err, "btfdump: out of memory\n") << where;
      continue;
    }
    EXPECT_EQ(r.err, "") << where;
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << where;
    ASSERT_EQ(doc["files"].size(), 3u) << where;
    EXPECT_EQ(doc["files"][1]["path"], "bad\\x01name") << where;
    bool any_short = false;
    for (const auto& f : doc["files"]) {
      if (f["message"] == "out of memory") {
        any_short = true;
        EXPECT_EQ(f["ok"], false) << where;
      }
    }
    if (any_short) {
      ++short_of_memory;
    } else {
      ++whole;
      EXPECT_EQ(doc["files"][0]["entries"][0]["records"][0]["rlen"],
                1 + 256 * 4096)
          << where;
    }
  }
  EXPECT_GT(short_of_memory, 0);
  EXPECT_GT(whole, 0);
}
#endif

}  // namespace
