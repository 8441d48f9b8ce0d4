// Nested BTF files merged behind the first entry: numbering, copying,
// recompaction and every way a nested file can be wrong.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "compress/decode.h"
#include "gtest/gtest.h"
#include "tests/programs.h"

namespace fixtures {
namespace {

std::string RunOk(const TempDir& dir, const std::vector<std::string>& args) {
  RunResult r = RunVostic(dir, args);
  EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.err;
  EXPECT_EQ(r.out, "");
  return r.err;
}

std::vector<EntryView> Entries(const Bytes& file) {
  std::vector<EntryView> entries;
  std::string why;
  EXPECT_TRUE(SplitBtf(file, &entries, &why)) << why;
  return entries;
}

std::vector<int> Fnums(const std::vector<EntryView>& entries) {
  std::vector<int> out;
  for (const EntryView& e : entries) out.push_back(e.fnum());
  return out;
}

// lfnum of every link record of a plainly stored entry.
std::vector<int> Links(const EntryView& e) {
  std::vector<int> out;
  for (const RecordView& r : SplitRecords(e.stream)) {
    if (r.rtype == 0) out.push_back(GetW(r.body, 0));
  }
  return out;
}

Bytes Pattern(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(
        (i / 3 + static_cast<std::size_t>(seed)) % 7 + 'a');
  }
  return b;
}

TEST(NestTest, NumberingAcrossTwoNestedFiles) {
  // A holds the entries 1, 2 and 3, its first entry linking to 2 and 3; B
  // holds 1 and 2, its first entry linking to 2. All made by vostic.
  TempDir dir;
  dir.Write("a2.dat", Str("A2"));
  dir.Write("a3.dat", Str("A3"));
  dir.Write("b2.dat", Str("B2"));
  RunOk(dir, {"-oA2.btf", "1.0.a2.dat"});
  RunOk(dir, {"-oA3.btf", "1.0.a3.dat"});
  RunOk(dir, {"-oB2.btf", "1.0.b2.dat"});
  RunOk(dir, {"-oA.btf", "@0.0.0.0.0.A2.btf", "@0.0.0.0.0.A3.btf"});
  RunOk(dir, {"-oB.btf", "@0.0.0.0.0.B2.btf"});
  std::vector<EntryView> a = Entries(dir.Read("A.btf"));
  ASSERT_EQ(Fnums(a), (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(Links(a[0]), (std::vector<int>{2, 3}));

  // A data record between the links changes neither their numbers nor the
  // order of the merge.
  std::string err = RunOk(dir, {"-v", "-otop.btf", "-tT", "@1.0.0.0.0.A.btf",
                                "1.0.a2.dat", "@2.0.0.0.0.B.btf"});
  Bytes top = dir.Read("top.btf");
  std::vector<EntryView> e = Entries(top);
  ASSERT_EQ(Fnums(e), (std::vector<int>{1, 2, 4, 5, 3, 6}));
  EXPECT_EQ(Links(e[0]), (std::vector<int>{2, 3}));
  EXPECT_EQ(Links(e[1]), (std::vector<int>{4, 5}));
  EXPECT_EQ(Links(e[4]), (std::vector<int>{6}));
  EXPECT_TRUE(SplitRecords(e[2].stream)[0].body == Str("A2"));
  EXPECT_TRUE(SplitRecords(e[3].stream)[0].body == Str("A3"));
  EXPECT_TRUE(SplitRecords(e[5].stream)[0].body == Str("B2"));
  // A copied entry keeps its header (name A2.btf included) but for fnum:
  // that of the entry A2.btf itself holds.
  Bytes header = e[2].header;
  header[6] = 1;
  EXPECT_TRUE(header == Entries(dir.Read("A2.btf"))[0].header);
  // "A2.btf" and the end of the name.
  EXPECT_EQ(ToHex(Bytes(header.begin() + 8, header.begin() + 22)),
            ToHex(Hex("41 23 32 23 25 21 62 23 74 23 66 23 00 00")));

  ASSERT_EQ(top.size(), 1032u);
  EXPECT_EQ(err,
            "FILE: [1] T (atyp:0x0)  \n"
            "..[0] atr:0x1.0x0.0x0.0x0.0x0.==> [2] A.btf\n"
            "..[1] rt: 1 st:0x0000 len:2 (a2.dat)\n"
            "..[2] atr:0x2.0x0.0x0.0x0.0x0.==> [3] B.btf\n"
            "..Total 50 [50] bytes\n"
            "FILE: [2] A.btf\n"
            "..[0] atr:0x0.0x0.0x0.0x0.0x0.==> [4]\n"
            "..[1] atr:0x0.0x0.0x0.0x0.0x0.==> [5]\n"
            "..Total 40 [40] bytes\n"
            "++FILE: [4]\n"
            "..[0] rt: 1 st:0x0000 len:2\n"
            "..Total 10 [10] bytes\n"
            "++FILE: [5]\n"
            "..[0] rt: 1 st:0x0000 len:2\n"
            "..Total 10 [10] bytes\n"
            "FILE: [3] B.btf\n"
            "..[0] atr:0x0.0x0.0x0.0x0.0x0.==> [6]\n"
            "..Total 20 [20] bytes\n"
            "++FILE: [6]\n"
            "..[0] rt: 1 st:0x0000 len:2\n"
            "..Total 10 [10] bytes\n"
            "OUTFILE: top.btf (Total 6 files, 1032 bytes)\n");
}

// A nested file written field by field: reserved bytes, fval and atype set
// (Header fills the reserved bytes with 0x5A), bodies of 0, 4096 and 4097
// bytes, a type no command line can give, and a link to the second entry.
std::vector<Bytes> NestedRecords(int link_to) {
  return {DataRecord(1, 0, {}), DataRecord(2, 0x1234, Pattern(4096, 1)),
          DataRecord(0x8000, 5, Pattern(4097, 2)),
          LinkRecord(link_to, {1, 2, 3, 4, 0xFFFF})};
}

Bytes NestedEntry(int fnum, const std::vector<Bytes>& records) {
  Bytes e = Entry(fnum, records);
  e[4 + 48] = 0x34;  // fval 0x1234
  e[4 + 49] = 0x12;
  e[4 + 50] = 0x10;  // atype 0x0010
  return e;
}

TEST(NestTest, PlainCopyDiffersOnlyInFileNumbers) {
  TempDir dir;
  dir.Write("n.btf",
            Cat({NestedEntry(7, NestedRecords(9)),
                 NestedEntry(9, {DataRecord(4, 0, Str("nine"))}), EndMark()}));
  std::string err = RunOk(dir, {"-v", "-oout.btf", "@.....n.btf"});
  Bytes out = dir.Read("out.btf");
  // The first entry is vostic's own: named after the output, holding one
  // link record of stype 0.
  const Bytes first_entry =
      Cat({EntryMark(), Hex("a0 00 00 00 00 ff 01 00"),
           Hex("6f 23 75 23 74 23 25 21 62 23 74 23 66 23"),  // "out.btf"
           Bytes(144 - 8 - 14, 0), LinkRecord(2)});
  Bytes expected =
      Cat({first_entry, NestedEntry(2, NestedRecords(3)),
           NestedEntry(3, {DataRecord(4, 0, Str("nine"))}), EndMark()});
  EXPECT_TRUE(out == expected)
      << "sizes " << out.size() << " " << expected.size();
  EXPECT_NE(err.find("FILE: [2] n.btf\n"
                     "..[0] rt: 1 st:0x0000 len:0\n"
                     "..[1] rt: 2 st:0x1234 len:4096\n"
                     "..[2] rt:32768 st:0x0005 len:4097\n"
                     "..[3] atr:0x1.0x2.0x3.0x4.0xffff.==> [3]\n"
                     "..Total 8237 [8237] bytes\n"
                     "++FILE: [3]\n"
                     "..[0] rt: 4 st:0x0000 len:4\n"
                     "..Total 12 [12] bytes\n"
                     "OUTFILE: out.btf (Total 3 files, " +
                     std::to_string(out.size()) + " bytes)\n"),
            std::string::npos)
      << err;
}

TEST(NestTest, CompactedMergeDecodesToTheRenumberedStream) {
  TempDir dir;
  dir.Write("n.btf",
            Cat({NestedEntry(7, NestedRecords(9)),
                 NestedEntry(9, {DataRecord(4, 0, Str("nine"))}), EndMark()}));
  RunOk(dir, {"-c", "-oout.btf", "@.....n.btf"});
  std::vector<EntryView> e = Entries(dir.Read("out.btf"));
  ASSERT_EQ(Fnums(e), (std::vector<int>{1, 2, 3}));
  const Bytes plain_first = LinkRecord(2);
  const Bytes plain_2 = NestedEntry(2, NestedRecords(3));
  const Bytes plain_3 = NestedEntry(3, {DataRecord(4, 0, Str("nine"))});
  const Bytes* expected_streams[] = {&plain_first, &plain_2, &plain_3};
  for (std::size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].compac(), 0x80) << i;
    EXPECT_EQ(e[i].flen(), 140 + e[i].stream.size()) << i;
    Bytes decoded;
    ASSERT_EQ(compress::DecodeStream(e[i].stream, &decoded).status,
              compress::DecodeStatus::kOk)
        << i;
    Bytes want = *expected_streams[i];
    if (i > 0) want.erase(want.begin(), want.begin() + 4 + 144);
    EXPECT_TRUE(decoded == want) << i;
  }
  // The copied header is the nested one but for flen, compac and fnum.
  Bytes header = e[1].header;
  Bytes nested_header(plain_2.begin() + 4, plain_2.begin() + 148);
  for (int i = 0; i < 5; ++i)
    header[static_cast<std::size_t>(i)] =
        nested_header[static_cast<std::size_t>(i)];
  EXPECT_TRUE(header == nested_header);
}

TEST(NestTest, AFileOfOnlyTheEndMarkCopiesNothing) {
  TempDir dir;
  dir.Write("e.btf", EndMark());
  std::string err = RunOk(dir, {"-v", "-oout.btf", "-tX", "@.....e.btf"});
  std::vector<EntryView> e = Entries(dir.Read("out.btf"));
  ASSERT_EQ(Fnums(e), (std::vector<int>{1}));
  EXPECT_EQ(Links(e[0]), (std::vector<int>{2}));  // a number no entry bears
  EXPECT_EQ(err,
            "FILE: [1] X (atyp:0x0)  \n"
            "..[0] atr:0x0.0x0.0x0.0x0.0x0.==> [2] e.btf\n"
            "..Total 20 [20] bytes\n"
            "FILE: [2] e.btf\n"
            "OUTFILE: out.btf (Total 1 files, 172 bytes)\n");
}

TEST(NestTest, BytesAfterTheEndMarkAreNotLookedAt) {
  TempDir dir;
  const Bytes nested = Cat({Entry(1, {DataRecord(1, 0, Str("x"))}), EndMark()});
  dir.Write("clean.btf", nested);
  dir.Write("tail.btf", Cat({nested, Str("this is not a BTF entry")}));
  RunOk(dir, {"-oa.btf", "-tX", "@.....clean.btf"});
  RunOk(dir, {"-ob.btf", "-tX", "@.....tail.btf"});
  Bytes a = dir.Read("a.btf");
  Bytes b = dir.Read("b.btf");
  // Same name (-tX), same records: the tail changed nothing.
  EXPECT_TRUE(a == b) << a.size() << " " << b.size();
}

TEST(NestTest, OldNumbersAreMappedInOrderOfFirstAppearance) {
  // Entry 7 is the first: it takes the given number 2. Its link to 0 comes
  // first with 0 and takes 3; its link to 7 gets 2. Entry 9 takes 4, and a
  // second entry 9 gets 4 again; entry 0 gets the 3 its link fixed.
  TempDir dir;
  dir.Write("n.btf",
            Cat({Entry(7, {LinkRecord(0), LinkRecord(7)}), Entry(9, {}),
                 Entry(9, {}), Entry(0, {}), EndMark()}));
  std::string err = RunOk(dir, {"-v", "-oout.btf", "@.....n.btf"});
  std::vector<EntryView> e = Entries(dir.Read("out.btf"));
  EXPECT_EQ(Fnums(e), (std::vector<int>{1, 2, 4, 4, 3}));
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(Links(e[1]), (std::vector<int>{3, 2}));
  EXPECT_NE(err.find("++FILE: [4]\n..Total 0 [0] bytes\n"
                     "++FILE: [4]\n..Total 0 [0] bytes\n"
                     "++FILE: [3]\n..Total 0 [0] bytes\n"),
            std::string::npos)
      << err;
}

TEST(NestTest, EntriesWithoutRoomForRecords) {
  // flen 140: no records. flen 100: taken as no records; the four bytes
  // after the header are the next mark. Both come out with flen 140.
  for (bool compact : {false, true}) {
    TempDir dir;
    HeaderFields short_header;
    short_header.flen = 100;
    HeaderFields empty_header;
    empty_header.fnum = 2;
    dir.Write("n.btf", Cat({EntryMark(), Header(short_header), EntryMark(),
                            Header(empty_header), EndMark()}));
    std::vector<std::string> args = {"-v", "-oout.btf", "@.....n.btf"};
    if (compact) args.insert(args.begin(), "-c");
    std::string err = RunOk(dir, args);
    std::vector<EntryView> e = Entries(dir.Read("out.btf"));
    ASSERT_EQ(Fnums(e), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(e[1].flen(), 140u);
    EXPECT_EQ(e[2].flen(), 140u);
    // The short entry's plain total is flen - 140, below zero.
    std::string short_total =
        compact ? "..Total 0 [-40] bytes(0.00%)\n" : "..Total 0 [-40] bytes\n";
    EXPECT_NE(err.find("FILE: [2] n.btf\n" + short_total +
                       "++FILE: [3]\n..Total 0 [0] bytes\n"),
              std::string::npos)
        << err;
  }
}

TEST(NestTest, BrokenNestedFiles) {
  auto entry_with = [](std::uint32_t flen, const Bytes& stream) {
    HeaderFields h;
    h.flen = flen;
    return Cat({EntryMark(), Header(h), stream});
  };
  HeaderFields bad_fmark;
  bad_fmark.fmark = 0xFE;
  HeaderFields bad_both = bad_fmark;
  bad_both.compac = 0x80;
  HeaderFields odd_compac;
  odd_compac.compac = 0x01;
  const Bytes good = Entry(1, {DataRecord(1, 0, Str("ok"))});
  struct Case {
    const char* what;
    Bytes nested;
    const char* message;
  };
  const Case cases[] = {
      {"empty file", {}, "Can't Read"},
      {"no end mark", good, "Can't Read"},
      {"cut in a mark", Cat({good, Hex("fd ff")}), "Can't Read"},
      {"cut in a header", Cat({EntryMark(), Hex("8c 00 00")}), "Can't Read"},
      {"cut in a body", Bytes(good.begin(), good.end() - 1), "Can't Read"},
      {"first word", Cat({Hex("fe ff ff ff"), EndMark()}), "Not Btron File"},
      {"second word", Cat({Hex("fd ff fe ff"), EndMark()}), "Not Btron File"},
      {"fmark", Cat({EntryMark(), Header(bad_fmark), EndMark()}),
       "Not Btron File"},
      {"fmark before compac", Cat({EntryMark(), Header(bad_both), EndMark()}),
       "Not Btron File"},
      {"compac 0x01", Cat({EntryMark(), Header(odd_compac), EndMark()}),
       "Nest File Must be NoCompac"},
      {"a later entry compacted",
       Cat({good, EntryMark(), Header(odd_compac), EndMark()}),
       "Nest File Must be NoCompac"},
      // flen leaves 11 bytes; the record needs 8 + 4.
      {"record one byte past its entry",
       Cat({entry_with(151, DataRecord(1, 0, Str("abcd"))), EndMark()}),
       "Illegal Record Data"},
      {"link rlen 11",
       Cat({Entry(1, {LinkRecord(2, {0, 0, 0, 0, 0}, 0, 11)}), EndMark()}),
       "Illegal Record Data"},
      {"link rlen 13, stype set",
       Cat({entry_with(161, LinkRecord(2, {0, 0, 0, 0, 0}, 0x55, 13)),
            Hex("00"), EndMark()}),
       "Illegal Record Data"},
      {"rlen beyond 32 bits signed",
       Cat({entry_with(148, Hex("01 00 00 00 ff ff ff ff")), EndMark()}),
       "Illegal Record Data"},
      {"flen of 2 GiB", Cat({entry_with(0x80000000u, {}), EndMark()}),
       "Illegal Record Data"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("n.btf", c.nested);
    dir.Write("out.btf", Str("old"));
    RunResult r = RunVostic(dir, {"-oout.btf", "N", "@.....n.btf"});
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.err, std::string("** ") + c.message + " n.btf\n") << c.what;
    EXPECT_FALSE(dir.Exists("out.btf")) << c.what;
  }
}

TEST(NestTest, ACompactedFileMadeByVosticCannotBeNested) {
  TempDir dir;
  RunOk(dir, {"-c", "-oc.btf", "N"});
  RunResult r = RunVostic(dir, {"-oout.btf", "@.....c.btf"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "** Nest File Must be NoCompac c.btf\n");
  EXPECT_FALSE(dir.Exists("out.btf"));
}

// One entry (old number 1) linking to the numbers from..to.
Bytes LinksTo(int from, int to) {
  std::vector<Bytes> links;
  for (int n = from; n <= to; ++n) links.push_back(LinkRecord(n));
  return Entry(1, links);
}

TEST(NestTest, AtMost2048DistinctNumbersPerNestedFile) {
  struct Case {
    const char* what;
    Bytes nested;
    bool ok;
  };
  const Case cases[] = {
      // 1 and 2..2048, then a number already held: found, never refused.
      {"2048 by links",
       Cat({LinksTo(2, 2048), Entry(1, {LinkRecord(5)}), EndMark()}), true},
      {"2049th by a link", Cat({LinksTo(2, 2049), EndMark()}), false},
      {"2048 by an entry", Cat({LinksTo(2, 2047), Entry(5000, {}), EndMark()}),
       true},
      {"2049th by an entry",
       Cat({LinksTo(2, 2047), Entry(5000, {}), Entry(5001, {}), EndMark()}),
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("m.btf", c.nested);
    RunResult r = RunVostic(dir, {"-oout.btf", "@.....m.btf"});
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
      // The given number 2 and 3 up to 2049: 2048 in all.
      std::set<int> numbers;
      std::vector<EntryView> e = Entries(dir.Read("out.btf"));
      for (std::size_t i = 1; i < e.size(); ++i) {
        numbers.insert(e[i].fnum());
        for (int n : Links(e[i])) numbers.insert(n);
      }
      EXPECT_EQ(numbers.size(), 2048u) << c.what;
      EXPECT_EQ(*numbers.begin(), 2) << c.what;
      EXPECT_EQ(*numbers.rbegin(), 2049) << c.what;
    } else {
      EXPECT_EQ(r.status, 255) << c.what;
      EXPECT_EQ(r.err, "** Next File Too Many m.btf\n") << c.what;
      EXPECT_FALSE(dir.Exists("out.btf")) << c.what;
    }
  }
}

TEST(NestTest, AtMost65535FileNumbersPerOutput) {
  // Each nested file brings 1057 numbers (its first entry and 1056 links):
  // 62 links make 1 + 62 + 62 * 1056 = 65535 numbers, the most there are.
  // One more link in the last nested file needs number 65536.
  TempDir dir;
  dir.Write("m.btf", Cat({LinksTo(2, 1057), EndMark()}));
  dir.Write("m2.btf", Cat({LinksTo(2, 1058), EndMark()}));
  std::vector<std::string> args = {"-oout.btf"};
  for (int i = 0; i < 62; ++i) args.push_back("@.....m.btf");
  RunResult r = RunVostic(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<EntryView> e = Entries(dir.Read("out.btf"));
  ASSERT_EQ(e.size(), 63u);
  std::vector<int> last = Links(e.back());
  EXPECT_EQ(last.back(), 65535);

  args.back() = "@.....m2.btf";
  r = RunVostic(dir, args);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "** Next File Too Many m2.btf\n");
  EXPECT_FALSE(dir.Exists("out.btf"));
}

}  // namespace
}  // namespace fixtures
