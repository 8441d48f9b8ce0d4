// Fuzz target: vostic's merge of a nested file, in process, with the input
// as the nested file. Input and output are memory files, so nothing touches
// the disk; the error exit throws back here instead of ending the process.
//
// Each input is merged twice, plain and compacted. Both runs must end alike
// (merged, or refused with the same number of entries done), and a merge
// must be exact: the plain output is the input's entries with only the file
// numbers (of entries and links) and a short flen changed, and each
// compacted entry decodes to the plain one's records.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "builder/driver.h"
#include "builder/nest.h"
#include "compress/decode.h"
#include "format/btf.h"
#include "format/byteorder.h"

namespace {

namespace btf = format::btf;
using Bytes = std::vector<std::uint8_t>;

// The number the nested file's first entry takes, as the first link of a
// run gets.
constexpr int kGiven = 2;

struct ErrorExit {
  int status;
};

[[noreturn]] void ThrowExit(int status) { throw ErrorExit{status}; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "nested-file merge: %s\n", what);
  std::abort();
}

// A memory file and the path that opens it again.
struct MemFile {
  explicit MemFile(const char* name) {
    fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) Fail("no memory file");
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  }
  void Set(const std::uint8_t* bytes, std::size_t size) const {
    if (ftruncate(fd, 0) != 0) Fail("cannot empty a memory file");
    if (size > 0 && pwrite(fd, bytes, size, 0) != static_cast<ssize_t>(size)) {
      Fail("cannot fill a memory file");
    }
  }
  Bytes Get() const {
    Bytes bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
    if (pread(fd, bytes.data(), bytes.size(), 0) !=
        static_cast<ssize_t>(bytes.size())) {
      Fail("cannot read a memory file");
    }
    return bytes;
  }
  int fd;
  char path[64];
};

struct Outcome {
  bool merged = false;
  int entries = 0;  // entries copied whole
  int last_num = 0;
  Bytes out;
};

// One merge of the input, as MergeNests runs it after a first entry.
Outcome Merge(const MemFile& in, const MemFile& out, int compac) {
  builder::compac = compac;
  builder::verbose = 0;
  builder::fnum = kGiven;
  builder::olen = builder::bcnt = builder::fcnt = 0;
  std::snprintf(builder::ifn, sizeof builder::ifn, "%s", in.path);
  out.Set(nullptr, 0);
  if (!builder::ofp.Open(out.path)) Fail("cannot open the output");
  if (!builder::ifp.Open(in.path)) Fail("cannot open the input");
  Outcome outcome;
  // erexit blocks the stop signals for good; the fuzzer gets them back.
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  // erexit prints its message; the fuzzer's own output goes elsewhere.
  FILE* err = stderr;
  stderr = std::fopen("/dev/null", "w");
  try {
    builder::NestFile(kGiven);
    outcome.merged = true;
  } catch (const ErrorExit& e) {
    if (e.status != 255) Fail("error exit with another status");
  }
  std::fclose(stderr);
  stderr = err;
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (outcome.merged) {
    builder::ifp.Close();
    if (!builder::ofp.Close()) Fail("cannot close the output");
  } else if (builder::ifp.IsOpen() || builder::ofp.IsOpen()) {
    Fail("the error exit left a file open");
  }
  outcome.entries = builder::fcnt;
  outcome.last_num = builder::fnum;
  outcome.out = out.Get();
  return outcome;
}

struct Entry {
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> stream;
};

// The entries of a merged output: mark, header, stream of flen - 140.
std::vector<Entry> Entries(const Bytes& out) {
  std::vector<Entry> entries;
  std::span<const std::uint8_t> rest(out);
  while (!rest.empty()) {
    if (rest.size() < btf::kMarkSize + btf::kHeaderSize ||
        btf::MarkOf(rest) != btf::Mark::kEntry) {
      Fail("output entry without its mark and header");
    }
    auto header = rest.subspan(btf::kMarkSize, btf::kHeaderSize);
    std::uint32_t flen = format::LoadLE32(header, btf::kFlenOff);
    if (flen < btf::kHeaderRest) Fail("output flen below 140");
    std::size_t stored = flen - btf::kHeaderRest;
    rest = rest.subspan(btf::kMarkSize + btf::kHeaderSize);
    if (stored > rest.size()) Fail("output flen beyond the output");
    entries.push_back(Entry{header, rest.first(stored)});
    rest = rest.subspan(stored);
  }
  return entries;
}

bool NumberValid(int num) { return num > kGiven - 1 && num <= builder::fnum; }

// The plain output against the input: equal but for the renumbering and
// the flen of an entry too short to hold records.
void CheckPlain(std::span<const std::uint8_t> input, const Outcome& plain) {
  std::vector<Entry> entries = Entries(plain.out);
  if (static_cast<int>(entries.size()) != plain.entries) {
    Fail("entry count differs from the entries written");
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    auto in = input.subspan(at);
    if (in.size() < btf::kMarkSize + btf::kHeaderSize) Fail("input too short");
    // The output entry, with the input's numbers put back.
    Bytes expected(in.begin(), in.begin() + btf::kMarkSize);
    expected.insert(expected.end(), e.header.begin(), e.header.end());
    expected.insert(expected.end(), e.stream.begin(), e.stream.end());
    int num = format::LoadLE16(e.header, btf::kFnumOff);
    if (i == 0 ? num != kGiven : !NumberValid(num)) Fail("entry number");
    constexpr std::ptrdiff_t fnum_at = btf::kMarkSize + btf::kFnumOff;
    std::copy_n(in.begin() + fnum_at, 2, expected.begin() + fnum_at);
    // An flen too short for records is written as the 140 bytes it has.
    std::uint32_t in_flen = format::LoadLE32(in, btf::kMarkSize);
    if (in_flen < btf::kHeaderRest) {
      if (format::LoadLE32(e.header, btf::kFlenOff) != btf::kHeaderRest) {
        Fail("short flen not made 140");
      }
      std::copy_n(in.begin() + btf::kMarkSize, 4,
                  expected.begin() + btf::kMarkSize);
    }
    // The records, with each link's number taken from the input.
    std::size_t records = btf::kMarkSize + btf::kHeaderSize;
    for (std::size_t r = 0; r < e.stream.size();) {
      auto rh = e.stream.subspan(r);
      std::uint32_t rlen = format::LoadLE32(rh, btf::kRlenOff);
      if (btf::IsLink(format::LoadLE16(rh, btf::kRtypeOff))) {
        int lfnum = format::LoadLE16(rh, btf::kRecHeaderSize);
        if (!NumberValid(lfnum)) Fail("link number");
        std::size_t lf = records + r + btf::kRecHeaderSize + btf::kLfnumOff;
        expected[lf] = in[lf];
        expected[lf + 1] = in[lf + 1];
      }
      r += btf::kRecHeaderSize + rlen;
    }
    if (in.size() < expected.size() ||
        !std::equal(expected.begin(), expected.end(), in.begin())) {
      Fail("plain entry differs from the input's");
    }
    at += expected.size();
  }
}

// Each compacted entry decodes to the plain entry's records.
void CheckCompacted(const Outcome& plain, const Outcome& compacted) {
  std::vector<Entry> p = Entries(plain.out);
  std::vector<Entry> c = Entries(compacted.out);
  if (p.size() != c.size()) Fail("compacted entry count differs");
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (c[i].header[btf::kCompacOff] != btf::kCompacOn) Fail("compac byte");
    if (!std::equal(p[i].header.begin() + btf::kFmarkOff, p[i].header.end(),
                    c[i].header.begin() + btf::kFmarkOff)) {
      Fail("compacted header differs from the plain one");
    }
    Bytes decoded;
    compress::DecodeResult r = compress::DecodeStream(c[i].stream, &decoded);
    if (r.status != compress::DecodeStatus::kOk) Fail("stream does not decode");
    if (!std::equal(decoded.begin(), decoded.end(), p[i].stream.begin(),
                    p[i].stream.end())) {
      Fail("compacted entry decodes to other records");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const MemFile in("nest-in");
  static const MemFile out("nest-out");
  builder::exit_hook = ThrowExit;
  in.Set(data, size);
  Outcome plain = Merge(in, out, 0);
  Outcome compacted = Merge(in, out, btf::kCompacOn);
  if (plain.merged != compacted.merged || plain.entries != compacted.entries ||
      plain.last_num != compacted.last_num) {
    Fail("plain and compacted merges end differently");
  }
  if (plain.merged) {
    CheckPlain(std::span(data, size), plain);
    CheckCompacted(plain, compacted);
  }
  return 0;
}
