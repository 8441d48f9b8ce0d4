// Option parsing and the grammar of object arguments, as tables.
#include <string>
#include <vector>

#include "builder/args.h"
#include "gtest/gtest.h"

namespace builder {
namespace {

struct OptionCase {
  std::vector<std::string> args;  // after the program name
  OptionStatus status;
  Options expect;  // compared when status is kOk
};

// Prefix + text, built by appending (GCC 12 warns wrongly about
// "literal" + std::string).
std::string Join(const char* prefix, const std::string& text) {
  std::string s = prefix;
  s.append(text);
  return s;
}

OptionResult Parse(const std::vector<std::string>& args,
                   std::vector<std::string>* storage) {
  *storage = args;
  storage->insert(storage->begin(), "vostic");
  std::vector<char*> argv;
  for (std::string& s : *storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(storage->size()), argv.data());
}

Options With(int atype, int compac, int verbose, int fval, const char* ofn,
             const char* bfn, int first) {
  Options o;
  o.atype = atype;
  o.compac = compac;
  o.verbose = verbose;
  o.fval = fval;
  o.ofn = ofn;
  o.bfn = bfn;
  o.first_object = first;
  return o;
}

TEST(ParseOptionsTest, Table) {
  const std::string long_text(256, 'x');
  const std::string max_text(255, 'x');
  const OptionCase cases[] = {
      {{}, OptionStatus::kUsage, {}},
      {{"-c", "-v"}, OptionStatus::kUsage, {}},
      {{"-x", "N"}, OptionStatus::kUsage, {}},
      {{"-A", "N"}, OptionStatus::kUsage, {}},
      {{"-", "N"}, OptionStatus::kUsage, {}},
      {{"--", "N"}, OptionStatus::kUsage, {}},
      {{"-v", "-1", "N"}, OptionStatus::kUsage, {}},
      {{"N"}, OptionStatus::kOk, With(0, 0, 0, 0, "btf.tmp", "btf.tmp", 1)},
      // A following argument is never a value: 5 is the first object.
      {{"-a", "5"},
       OptionStatus::kOk,
       With(0, 0, 0, 0, "btf.tmp", "btf.tmp", 2)},
      {{"-a-1", "N"},
       OptionStatus::kOk,
       With(-1, 0, 0, 0, "btf.tmp", "btf.tmp", 2)},
      {{"-a0x10", "N"},
       OptionStatus::kOk,
       With(16, 0, 0, 0, "btf.tmp", "btf.tmp", 2)},
      {{"-a010", "N"},
       OptionStatus::kOk,
       With(8, 0, 0, 0, "btf.tmp", "btf.tmp", 2)},
      {{"-a12z", "N"},
       OptionStatus::kOk,
       With(12, 0, 0, 0, "btf.tmp", "btf.tmp", 2)},
      {{"-a0x10", "-a7", "N"},
       OptionStatus::kOk,
       With(7, 0, 0, 0, "btf.tmp", "btf.tmp", 3)},
      // The rest of -c and -v is ignored.
      {{"-cv", "N"},
       OptionStatus::kOk,
       With(0, 0x80, 0, 0, "btf.tmp", "btf.tmp", 2)},
      {{"-vc", "N"},
       OptionStatus::kOk,
       With(0, 0, 1, 0, "btf.tmp", "btf.tmp", 2)},
      {{"-c", "-v", "N"},
       OptionStatus::kOk,
       With(0, 0x80, 1, 0, "btf.tmp", "btf.tmp", 3)},
      {{"-f0x1234", "N"},
       OptionStatus::kOk,
       With(0, 0, 0, 0x1234, "btf.tmp", "btf.tmp", 2)},
      {{"-oout.btf", "N"},
       OptionStatus::kOk,
       With(0, 0, 0, 0, "out.btf", "out.btf", 2)},
      {{"-oout.btf", "-tAB", "N"},
       OptionStatus::kOk,
       With(0, 0, 0, 0, "out.btf", "AB", 3)},
      // An empty -t leaves the name to the output path.
      {{"-tAB", "-t", "-oo", "N"},
       OptionStatus::kOk,
       With(0, 0, 0, 0, "o", "o", 4)},
      {{"-o", "N"}, OptionStatus::kOk, With(0, 0, 0, 0, "", "", 2)},
      // Options end at the first object; what follows is an object too.
      {{"N", "-c"},
       OptionStatus::kOk,
       With(0, 0, 0, 0, "btf.tmp", "btf.tmp", 1)},
      {{Join("-o", max_text), "N"},
       OptionStatus::kOk,
       With(0, 0, 0, 0, max_text.c_str(), max_text.c_str(), 2)},
      {{Join("-o", long_text), "N"}, OptionStatus::kTooLong, {}},
      {{Join("-t", long_text), "N"}, OptionStatus::kTooLong, {}},
      // A long text is judged only once the options are all read: a usage
      // error still comes first, and a later -o or -t replaces it.
      {{Join("-o", long_text), "-x", "N"}, OptionStatus::kUsage, {}},
      {{Join("-t", long_text)}, OptionStatus::kUsage, {}},
      {{Join("-o", long_text), "-oout.btf", "N"},
       OptionStatus::kOk,
       With(0, 0, 0, 0, "out.btf", "out.btf", 3)},
      {{Join("-t", long_text), "-tAB", "N"},
       OptionStatus::kOk,
       With(0, 0, 0, 0, "btf.tmp", "AB", 3)},
  };
  for (const OptionCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown.append(" ").append(a, 0, 20);
    std::vector<std::string> storage;
    OptionResult r = Parse(c.args, &storage);
    ASSERT_EQ(r.status, c.status) << shown;
    if (c.status == OptionStatus::kTooLong) {
      EXPECT_EQ(std::string(r.too_long), long_text) << shown;
    }
    if (c.status != OptionStatus::kOk) continue;
    const Options& o = r.options;
    EXPECT_EQ(o.atype, c.expect.atype) << shown;
    EXPECT_EQ(o.compac, c.expect.compac) << shown;
    EXPECT_EQ(o.verbose, c.expect.verbose) << shown;
    EXPECT_EQ(o.fval, c.expect.fval) << shown;
    EXPECT_STREQ(o.ofn, c.expect.ofn) << shown;
    EXPECT_STREQ(o.bfn, c.expect.bfn) << shown;
    EXPECT_EQ(o.first_object, c.expect.first_object) << shown;
  }
}

// Every column is compared on every row: for a refused argument the numbers
// show how far the grammar was read before the fault.
struct ObjectCase {
  const char* arg;
  ObjectKind kind;
  int rtype;
  int stype;
  std::vector<int> atr;
  const char* path;  // nullptr: none
};

TEST(ParseObjectTest, Table) {
  using K = ObjectKind;
  const std::vector<int> z = {0, 0, 0, 0, 0};
  const ObjectCase cases[] = {
      {"1.2.f", K::kData, 1, 2, z, "f"},
      {"0x1f.0x8000.f", K::kData, 31, 0x8000, z, "f"},
      {"65537.0.f", K::kData, 1, 0, z, "f"},  // low 16 bits
      {"1.-1.f", K::kData, 1, 0xFFFF, z, "f"},
      {"1.2.a.b", K::kData, 1, 2, z, "a.b"},
      {"1.2.", K::kData, 1, 2, z, ""},
      {" 7.010.f", K::kData, 7, 8, z, "f"},
      {"32.0.f", K::kBadRecType, 32, 0, z, "f"},
      {"0.0.f", K::kBadRecType, 0, 0, z, "f"},
      {"-5.0.f", K::kBadRecType, 0xFFFB, 0, z, "f"},
      {"65536.0.f", K::kBadRecType, 0, 0, z, "f"},
      {"1.2", K::kBadFormat, 1, 2, z, nullptr},  // stype read, no dot after
      {"1", K::kBadFormat, 1, 0, z, nullptr},
      {"", K::kBadFormat, 0, 0, z, nullptr},
      {"x.0.f", K::kBadFormat, 0, 0, z, nullptr},
      {"0.0", K::kBadFormat, 0, 0, z, nullptr},  // format before rtype
      {"@1.2.3.4.5", K::kBadFormat, 0, 0, {1, 2, 3, 4, 5}, nullptr},
      {"@1.2.3.4", K::kBadFormat, 0, 0, {1, 2, 3, 4, 0}, nullptr},
      {"@1.2.3.4.5.", K::kLink, 0, 0, {1, 2, 3, 4, 5}, ""},
      {"@.....x", K::kLink, 0, 0, z, "x"},
      {"@0x10.-1.3.65537.5.n.btf",
       K::kLink,
       0,
       0,
       {0x10, 0xFFFF, 3, 1, 5},
       "n.btf"},
      {"@1.2.3.4.5x.f", K::kBadFormat, 0, 0, {1, 2, 3, 4, 5}, nullptr},
      {"N", K::kNone, 0, 0, z, nullptr},
      {"N.anything", K::kNone, 0, 0, z, nullptr},
  };
  for (const ObjectCase& c : cases) {
    Object o = ParseObject(c.arg);
    ASSERT_EQ(o.kind, c.kind) << c.arg;
    EXPECT_EQ(o.rtype, c.rtype) << c.arg;
    EXPECT_EQ(o.stype, c.stype) << c.arg;
    EXPECT_EQ(std::vector<int>(o.atr, o.atr + 5), c.atr) << c.arg;
    if (c.path == nullptr) {
      EXPECT_EQ(o.path, nullptr) << c.arg;
    } else {
      ASSERT_NE(o.path, nullptr) << c.arg;
      EXPECT_STREQ(o.path, c.path) << c.arg;
    }
  }
}

}  // namespace
}  // namespace builder
