// btfdump's pieces on their own: names back from TRON code, escaping,
// streams read from the file, and the BTF walk over many broken copies of
// small files (it must never read astray, and what it passes must account
// for every byte).
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "builder/byteorder.h"
#include "builder/tcode.h"
#include "compress/decode.h"
#include "dump/btfwalk.h"
#include "dump/files.h"
#include "dump/json.h"
#include "dump/text.h"
#include "tests/fixtures.h"
#include "tests/stream_testing.h"

namespace {

using fixtures::Bytes;
using fixtures::Cat;
using fixtures::Hex;
using fixtures::TempDir;

Bytes Compress(const Bytes& content) {
  return testing_ref::CompressedStream(content);
}

// --- names and escapes -----------------------------------------------------

// Whether iconv converts EUC-JP to charset here: a cross build's emulated
// host may have no conversion modules for its C library.
bool Converts(const char* charset) {
  const iconv_t cd = iconv_open(charset, "EUC-JP");
  if (cd == reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1))) {
    return false;
  }
  iconv_close(cd);
  return true;
}

// The places of a name as vostic stores it: etotcs of the text into 20
// places, whose codes are already in file order and are copied into the
// header as they are.
Bytes PlacesOf(const std::string& text) {
  std::uint16_t places[20];
  builder::etotcs(places, text.c_str(), 20);
  Bytes raw(40);
  std::memcpy(raw.data(), places, raw.size());
  return raw;
}

// How one name shows in EUC-JP, in UTF-8 and in ASCII (the C locale).
struct Shown {
  std::string euc, utf8, ascii;
};

void ExpectShown(const Bytes& places, const Shown& want,
                 const std::string& what) {
  dump::NameText euc("EUC-JP");
  dump::NameText utf8("UTF-8");
  dump::NameText ascii("ANSI_X3.4-1968");
  EXPECT_EQ(euc.Show(places.data()), want.euc) << what;
  EXPECT_EQ(utf8.Show(places.data()), want.utf8) << what;
  EXPECT_EQ(ascii.Show(places.data()), want.ascii) << what;
}

TEST(NameTextTest, BackFromWhatTheBuilderStores) {
  if (!Converts("UTF-8")) GTEST_SKIP() << "no EUC-JP conversion here";
  builder::TestEndian();
  struct Case {
    std::string text;
    Shown shown;
  } cases[] = {
      {"", {"", "", ""}},
      // The full-width forms the builder makes read back as ASCII.
      {"AB", {"AB", "AB", "AB"}},
      {"09", {"09", "09", "09"}},
      {"x.y-z~!", {"x.y-z~!", "x.y-z~!", "x.y-z~!"}},
      // "%" and " " both stand for the ideographic space.
      {"a%b c", {"a b c", "a b c", "a b c"}},
      // The reverse solidus is stored as the yen sign (EUC A1 EF, U+FFE5);
      // a double quote as the right double quotation mark (A1 C9, U+201D),
      // so it never ends the quoted name.
      {"\\", {"\xa1\xef", "\xef\xbf\xa5", "\\x{216f}"}},
      {"\"", {"\xa1\xc9", "\xe2\x80\x9d", "\\x{2149}"}},
      // A full-width letter typed as EUC is the same code as the letter.
      {"\xa3\xc1", {"A", "A", "A"}},
      // A two-byte character is its own EUC pair again: hiragana a
      // (U+3042), the ideograph 0x3021 (U+4E9C).
      {"\xa4\xa2\xb0\xa1",
       {"\xa4\xa2\xb0\xa1", "\xe3\x81\x82\xe4\xba\x9c", "\\x{2422}\\x{3021}"}},
      // Control characters keep their value: shown escaped, never raw.
      {"A\tB", {"A\\x09B", "A\\x09B", "A\\x09B"}},
      {"\x1b", {"\\x1b", "\\x1b", "\\x1b"}},
      {"\x7f", {"\\x7f", "\\x7f", "\\x7f"}},
      // Pairs that are no JIS X 0208 character: 0x8E leads a half-width
      // kana in EUC-JP, which is no TRON code of this kind; 0xFF is no
      // byte of any; A2 AF lies in a row that JIS X 0208 leaves empty.
      {"\x8e\xb1", {"\\x{0e31}", "\\x{0e31}", "\\x{0e31}"}},
      {"\xff\xff", {"\\x{7f7f}", "\\x{7f7f}", "\\x{7f7f}"}},
      {"\xa2\xaf", {"\\x{222f}", "\\x{222f}", "\\x{222f}"}},
      // Only the first 20 characters are stored.
      {"ABCDEFGHIJKLMNOPQRSTUV",
       {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST",
        "ABCDEFGHIJKLMNOPQRST"}},
  };
  for (const Case& c : cases) {
    ExpectShown(PlacesOf(c.text), c.shown,
                fixtures::ToHex(Bytes(c.text.begin(), c.text.end())));
  }
}

TEST(NameTextTest, CodesNoTextGives) {
  builder::TestEndian();
  struct Case {
    Bytes codes;  // little-endian, padded to 20 places below
    std::string shown;
  } cases[] = {
      // A code with a byte of 0x80 or more: no EUC text gives it.
      {Hex("00 80"), "\\x{8000}"},
      {Hex("41 23 ff 00"), "A\\x{00ff}"},
      // 0x0041 comes only from the bytes 80 C1, and 0x005C (the ASCII
      // backslash's value) is no character: neither comes out raw.
      {Hex("41 00"), "\\x{0041}"},
      {Hex("5c 00"), "\\x{005c}"},
      // The name ends at the first 0 code, whatever follows.
      {Hex("41 23 00 00 42 23"), "A"},
  };
  for (const Case& c : cases) {
    Bytes raw = c.codes;
    raw.resize(40, 0);
    // The same in every character set, and where none can be had.
    ExpectShown(raw, {c.shown, c.shown, c.shown}, fixtures::ToHex(c.codes));
    dump::NameText none("no such character set");
    EXPECT_EQ(none.Show(raw.data()), c.shown) << fixtures::ToHex(c.codes);
  }
  EXPECT_EQ(dump::NameUnits(
                Hex("41 23 22 24 00 00 42 23 " + std::string(64, '0')).data()),
            (std::vector<std::uint16_t>{0x2341, 0x2422}));
}

TEST(EscapeTest, OnlyPrintableAsciiPasses) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"dir/a.btf", "dir/a.btf"},
      {"a b~", "a b~"},
      {"a\x1b[31m", "a\\x1b[31m"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f\x9b", "\\x7f\\x9b"},
      {"\xc3\xa9", "\\xc3\\xa9"},
      // The escape character itself, and the quote that frames names.
      {"\\x41", "\\x5cx41"},
      {"\"", "\\x22"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump::Escape(c.in), c.out) << c.out;
}

// --- the JSON writer --------------------------------------------------------

// What a JsonStream wrote, through the calls that run does.
template <typename Calls>
std::string Written(Calls run) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* to = open_memstream(&text, &size);
  {
    dump::JsonStream json(to);
    run(json);
  }
  std::fclose(to);
  std::string out(text, size);
  std::free(text);
  return out;
}

TEST(JsonStreamTest, ClosesWhateverIsOpen) {
  // Cut off in a record, right after a name, as when memory runs out: what
  // is open is closed and the members that end a file follow.
  const std::string cut = Written([](dump::JsonStream& json) {
    json.BeginObject({{"command", "list"}});
    json.Key("files");
    json.BeginArray();
    json.BeginObject({{"path", "a\\x01"}});
    const std::size_t file = json.depth();
    json.Key("entries");
    json.BeginArray();
    json.BeginObject();
    json.Member("fnum", 1);
    json.Key("records");
    json.BeginArray();
    json.Value(dump::Json{{"index", 0}});
    json.BeginObject();
    json.Key("rtype");
    json.CloseTo(file);
    json.RawMember("message", "\"out of memory\"");
    json.End();
    // A file whose object had not begun: written raw from its first
    // member.
    json.BeginObject();
    json.RawKey("path");
    json.Raw("\"b\"");
    json.RawMember("ok", "false");
    json.End();
    json.End();
    json.MembersAtOnce({{"ok", false}, {"n", nullptr}});
    json.End();
  });
  const auto doc = nlohmann::json::parse(cut);
  EXPECT_EQ(doc["files"][0]["path"], "a\\x01") << cut;
  EXPECT_EQ(doc["files"][0]["entries"][0]["records"][1]["rtype"], nullptr);
  EXPECT_EQ(doc["files"][0]["message"], "out of memory");
  EXPECT_EQ(doc["files"][1], nlohmann::json({{"path", "b"}, {"ok", false}}));
  EXPECT_EQ(doc["ok"], false);
  // Each element of an array on a line of its own; the document ends with
  // a newline.
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 6) << cut;
  EXPECT_EQ(cut.back(), '\n');
}

TEST(JsonStreamTest, EscapesEveryString) {
  const std::string bytes("q\"b\\c\x01\x1f\x7f", 7);
  const std::string out = Written([&](dump::JsonStream& json) {
    json.BeginArray();
    json.Value(bytes);
    json.End();
  });
  EXPECT_EQ(nlohmann::json::parse(out)[0], bytes) << out;
}

// --- streams read from the file --------------------------------------------

// The stream a few bytes into a file, read in 64 KiB pieces: measured and
// decoded just as from memory, and the end of the stream is where the
// source says, not the end of the file.
TEST(FileSourceTest, StreamsFromTheFileAsFromMemory) {
  const std::uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  Bytes text(600000);
  for (auto& b : text)
    b = static_cast<std::uint8_t>("abcab cabbage "[rng() % 14]);
  const Bytes clean = Compress(text);
  ASSERT_GT(clean.size(), 3u * 64 * 1024);
  TempDir dir;
  for (int round = 0; round < 6; ++round) {
    Bytes s = clean;
    if (round > 0) s[rng() % s.size()] = static_cast<std::uint8_t>(rng());
    if (round % 3 == 2) s.resize(rng() % s.size());
    std::vector<std::uint8_t> want;
    const compress::DecodeResult w = compress::DecodeStream(s, &want);
    dir.Write("s", Cat({Hex("aa bb cc"), s, Hex("00 61")}));
    dump::InputFile in;
    std::string why;
    ASSERT_TRUE(in.Open(dir.Path("s"), &why)) << why;
    const std::string where =
        "seed " + std::to_string(seed) + " round " + std::to_string(round);

    dump::FileSource measured(in, 3, s.size());
    const compress::DecodeResult m = compress::MeasureStream(&measured);
    EXPECT_FALSE(measured.failed()) << where;
    EXPECT_EQ(m.status, w.status) << where;
    EXPECT_EQ(m.offset, w.offset) << where;
    EXPECT_EQ(m.size, w.size) << where;

    dump::FileSource decoded(in, 3, s.size());
    compress::StreamReader reader(&decoded);
    Bytes got;
    for (auto p = reader.Read(); !p.empty(); p = reader.Read()) {
      got.insert(got.end(), p.begin(), p.end());
    }
    EXPECT_EQ(reader.result().status, w.status) << where;
    EXPECT_TRUE(got == want) << where;
    if (round == 0) {
      EXPECT_TRUE(got == text) << where;
    }
  }
}

TEST(FileSourceTest, AFileThatShrankIsAFailedRead) {
  TempDir dir;
  dir.Write("s", Hex("00 61 30 01"));
  dump::InputFile in;
  std::string why;
  ASSERT_TRUE(in.Open(dir.Path("s"), &why)) << why;
  dump::FileSource src(in, 0, 10);  // claims more than the file holds
  const compress::DecodeResult m = compress::MeasureStream(&src);
  EXPECT_TRUE(src.failed());
  EXPECT_EQ(m.size, 0u);
}

// --- the walk over broken files -------------------------------------------

// Adds up what the walk reports, to hold it against the file's length.
class Tally : public dump::BtfVisitor {
 public:
  void Entry(const dump::EntryInfo& e) override {
    stored += 4 + 144 + (e.flen - 140);
    plain.push_back(e.compac == 0 ? e.flen - 140 : e.decoded);
    used.push_back(0);
  }
  void Record(const dump::EntryInfo&, const dump::RecordInfo& r) override {
    used.back() += 8 + std::uint64_t{r.rlen};
    body = 0;
  }
  // Only compacted entries hand their data bodies over, all of each.
  void Body(const dump::RecordInfo& r,
            std::span<const std::uint8_t> piece) override {
    EXPECT_NE(r.rtype, 0);
    body += piece.size();
  }
  void RecordEnd(const dump::EntryInfo& e, const dump::RecordInfo& r) override {
    const bool handed = e.compac != 0 && r.rtype != 0;
    EXPECT_EQ(body, handed ? r.rlen : 0u);
  }
  std::uint64_t body = 0;  // of the record in hand
  std::uint64_t stored = 0;
  std::vector<std::uint64_t> plain;  // record bytes of each entry
  std::vector<std::uint64_t> used;   // what its records cover
};

TEST(WalkTest, BrokenCopiesNeverPassUnaccounted) {
  using fixtures::DataRecord;
  using fixtures::Entry;
  using fixtures::LinkRecord;
  const Bytes plain =
      Cat({Entry(1, {DataRecord(1, 2, Hex("78 79 7a")),
                     LinkRecord(2, {1, 2, 3, 4, 5})}),
           Entry(2, {DataRecord(3, 0, Bytes(40, 'g'))}), fixtures::EndMark()});
  // The same records, compacted: header with compac 0x80 and the stream.
  Bytes records =
      Cat({DataRecord(1, 2, Bytes(30, 'x')), LinkRecord(2, {1, 0, 0, 0, 0})});
  Bytes stream = Compress(records);
  fixtures::HeaderFields f;
  f.flen = static_cast<std::uint32_t>(140 + stream.size());
  f.compac = 0x80;
  const Bytes compacted =
      Cat({fixtures::EntryMark(), fixtures::Header(f), stream,
           fixtures::EntryMark(), fixtures::Header({140, 0x80, 0xFF, 2, 0, 0}),
           fixtures::EndMark()});

  const std::uint32_t seed = 7;
  std::mt19937 rng(seed);
  TempDir dir;
  int passed = 0;
  int failed = 0;
  for (const Bytes* base : {&plain, &compacted}) {
    for (int round = 0; round < 400; ++round) {
      Bytes b = *base;
      if (round > 0) {
        b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        if (round % 5 == 0) b.resize(rng() % b.size());
        if (round % 7 == 0) b.push_back(static_cast<std::uint8_t>(rng()));
      }
      dir.Write("f", b);
      dump::InputFile in;
      std::string why;
      ASSERT_TRUE(in.Open(dir.Path("f"), &why)) << why;
      Tally t;
      const dump::BtfReport r = dump::WalkBtf(in, &t);
      const std::string where = "seed " + std::to_string(seed) + " round " +
                                std::to_string(round) + "\n" +
                                fixtures::ToHex(b);
      if (r.fault.has_value()) {
        ++failed;
        const std::uint64_t bound = r.fault->entry.has_value()
                                        ? (t.plain.empty() ? 0 : t.plain.back())
                                        : b.size();
        EXPECT_LE(r.fault->offset, bound) << r.fault->Text() << where;
        continue;
      }
      ++passed;
      // A pass: entries and end mark make up the whole file, and the
      // records of each entry fill it exactly.
      EXPECT_EQ(t.stored + 4, b.size()) << where;
      EXPECT_EQ(t.plain, t.used) << where;
      EXPECT_EQ(r.entries, t.plain.size()) << where;
    }
  }
  // Both outcomes occur, so both branches above were exercised.
  EXPECT_GT(passed, 2);
  EXPECT_GT(failed, 100);
}

}  // namespace
