// Hex, scratch directories and BTF files for the tests.
#include "tests/fixtures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixtures {
namespace fs = std::filesystem;

Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    // Every character that is no hex digit is dropped, not just white space. A "0x" prefix still
    // leaves its 0 behind, so "0xfd" has three digits and throws.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex: " + text);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Str(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string ToHex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    // The separator goes before each byte but the first, so lines hold 16 bytes and nothing trails
    // the last one.
    if (i != 0) out += (i % 16 == 0) ? '\n' : ' ';
    out += buf;
  }
  return out;
}

TempDir::TempDir() {
  // An empty TMPDIR counts as unset; otherwise the directory would be made in the root.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/btron_test.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminator; the
  // final name is read back from there.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp");
  work_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of thrown out of the destructor.
  std::error_code ec;
  fs::remove_all(work_, ec);
}

std::string TempDir::Path(const std::string& name) const {
  return work_ + "/" + name;
}

void TempDir::Write(const std::string& name, const Bytes& bytes) const {
  std::ofstream f(Path(name), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()),
          static_cast<std::streamsize>(bytes.size()));
  // A file that did not open fails the write as well, so this one test catches both.
  if (!f) throw std::runtime_error("cannot write " + name);
}

// A missing file reads as empty; Exists tells the two apart.
Bytes TempDir::Read(const std::string& name) const {
  std::ifstream f(Path(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f),
               std::istreambuf_iterator<char>());
}

bool TempDir::Exists(const std::string& name) const {
  struct stat st;
  return lstat(Path(name).c_str(), &st) == 0;
}

std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work_)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so sorting is what lets a test compare the list with a
  // literal one.
  std::sort(names.begin(), names.end());
  return names;
}

// Only the low 16 bits are kept: 0xFFFD is stored as FD FF, and -1 as FF FF.
void PutW(Bytes* b, int value) {
  b->push_back(static_cast<std::uint8_t>(value & 0xFF));
  b->push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void PutL(Bytes* b, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    b->push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
  }
}

// There is no bounds check, so off + 1 must lie inside b. The result is 0 to 65535, never
// negative.
int GetW(const Bytes& b, std::size_t off) { return b[off] | b[off + 1] << 8; }

std::uint32_t GetL(const Bytes& b, std::size_t off) {
  // Both halves become unsigned before the shift, so a high half of 0x8000 or more does not shift
  // into the sign of an int.
  return static_cast<std::uint32_t>(GetW(b, off)) |
         static_cast<std::uint32_t>(GetW(b, off + 2)) << 16;
}

Bytes EntryMark() { return Hex("fd ff ff ff"); }
Bytes EndMark() { return Hex("fd ff 00 00"); }

Bytes Header(const HeaderFields& f) {
  Bytes h;
  PutL(&h, f.flen);
  h.push_back(static_cast<std::uint8_t>(f.compac));
  h.push_back(static_cast<std::uint8_t>(f.fmark));
  PutW(&h, f.fnum);
  h.insert(h.end(), 40, 0);  // fname: 20 places, empty
  PutW(&h, f.fval);
  PutW(&h, f.atype);
  h.insert(h.end(), 92, 0x5A);  // reserved
  return h;
}

Bytes DataRecord(int rtype, int stype, const Bytes& body) {
  Bytes r;
  PutW(&r, rtype);
  PutW(&r, stype);
  PutL(&r, static_cast<std::uint32_t>(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// rlen is written as given and not worked out from atr, so a test can make a record whose length
// field is wrong. The default 12 fits lfnum and five attributes, 2 + 5 * 2 bytes.
Bytes LinkRecord(int lfnum, std::initializer_list<int> atr, int stype,
                 std::uint32_t rlen) {
  Bytes r;
  PutW(&r, 0);
  PutW(&r, stype);
  PutL(&r, rlen);
  PutW(&r, lfnum);
  for (int a : atr) PutW(&r, a);
  return r;
}

Bytes Entry(int fnum, const std::vector<Bytes>& records) {
  Bytes stream;
  for (const Bytes& r : records)
    stream.insert(stream.end(), r.begin(), r.end());
  HeaderFields f;
  // flen leaves out its own four bytes: the 144-byte header counts as 140, and one record with a
  // 2-byte body makes it 150. No end mark is added; the caller appends EndMark.
  f.flen = static_cast<std::uint32_t>(140 + stream.size());
  f.fnum = fnum;
  return Cat({EntryMark(), Header(f), stream});
}

bool SplitBtf(const Bytes& file, std::vector<EntryView>* entries,
              std::string* why) {
  // On failure the entries found before the fault stay in the list. On success *why is left
  // untouched.
  entries->clear();
  std::size_t pos = 0;
  for (;;) {
    if (pos + 4 > file.size()) {
      *why = "no end mark";
      return false;
    }
    if (GetW(file, pos) != 0xFFFD) {
      *why = "bad mark at " + std::to_string(pos);
      return false;
    }
    int second = GetW(file, pos + 2);
    pos += 4;
    if (second == 0) break;
    if (second != 0xFFFF || pos + 144 > file.size()) {
      *why = "bad entry at " + std::to_string(pos - 4);
      return false;
    }
    EntryView e;
    e.header.assign(file.begin() + static_cast<std::ptrdiff_t>(pos),
                    file.begin() + static_cast<std::ptrdiff_t>(pos + 144));
    // For an flen below 140 this wraps to a huge number, so len must not be used before the test
    // below has turned such an entry away.
    std::size_t len = e.flen() - 140;
    pos += 144;
    if (e.flen() < 140 || pos + len > file.size()) {
      *why = "entry runs past the end at " + std::to_string(pos);
      return false;
    }
    e.stream.assign(file.begin() + static_cast<std::ptrdiff_t>(pos),
                    file.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
    entries->push_back(std::move(e));
  }
  // The loop leaves only at an end mark, with pos just behind it, so a whole file ends exactly
  // here.
  if (pos != file.size()) {
    *why = "bytes after the end mark";
    return false;
  }
  return true;
}

std::vector<RecordView> SplitRecords(const Bytes& stream) {
  std::vector<RecordView> out;
  std::size_t pos = 0;
  // Fewer than 8 bytes at the end cannot hold a record header and are dropped without a sign.
  while (pos + 8 <= stream.size()) {
    RecordView r;
    r.rtype = GetW(stream, pos);
    r.stype = GetW(stream, pos + 2);
    std::size_t len = GetL(stream, pos + 4);
    pos += 8;
    // A record that claims more than is left gets a shorter body, so a body smaller than its
    // length field means a cut stream.
    len = std::min(len, stream.size() - pos);
    r.body.assign(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                  stream.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<int> TerminatingSignals() {
  std::vector<int> sigs = {SIGHUP,  SIGINT,    SIGQUIT, SIGABRT, SIGUSR1,
                           SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGXCPU,
                           SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS};
#ifdef SIGSTKFLT
  sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  sigs.push_back(SIGPWR);
#endif
  // The real-time bounds may be known only at run time, as with glibc, so these signals are added
  // by a loop and not in the list above.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
  return sigs;
}

}  // namespace fixtures
