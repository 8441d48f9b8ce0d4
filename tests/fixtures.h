// Fixtures for the tests of vostic and btfdump: bytes written as hex, a
// scratch directory, and BTF files written field by field.
#ifndef TESTS_FIXTURES_H_
#define TESTS_FIXTURES_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

// "fd ff 00 00" -> the four bytes; spaces and newlines are ignored.
Bytes Hex(const std::string& text);
Bytes Str(const std::string& text);
Bytes Cat(std::initializer_list<Bytes> parts);
// Bytes as "fd ff ...", for failure messages.
std::string ToHex(const Bytes& bytes);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
// A program under test runs in work().
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& work() const { return work_; }
  std::string Path(const std::string& name) const;
  void Write(const std::string& name, const Bytes& bytes) const;
  Bytes Read(const std::string& name) const;
  bool Exists(const std::string& name) const;  // also a dangling link
  // Names in work(), sorted.
  std::vector<std::string> List() const;

 private:
  std::string work_;
};

// Little-endian fields.
void PutW(Bytes* b, int value);
void PutL(Bytes* b, std::uint32_t value);
int GetW(const Bytes& b, std::size_t off);
std::uint32_t GetL(const Bytes& b, std::size_t off);

Bytes EntryMark();  // FD FF FF FF
Bytes EndMark();    // FD FF 00 00

struct HeaderFields {
  std::uint32_t flen = 140;
  int compac = 0;
  int fmark = 0xFF;
  int fnum = 1;
  int fval = 0;
  int atype = 0;
};
// 144 bytes; the name is empty and the reserved bytes hold 0x5A, so that a
// copy that does not carry them over shows.
Bytes Header(const HeaderFields& f);

Bytes DataRecord(int rtype, int stype, const Bytes& body);
// rtype 0, rlen 12 (unless rlen says otherwise), lfnum and five attributes.
Bytes LinkRecord(int lfnum, std::initializer_list<int> atr = {0, 0, 0, 0, 0},
                 int stype = 0, std::uint32_t rlen = 12);
// Entry mark, header with flen = 140 + the records, the records.
Bytes Entry(int fnum, const std::vector<Bytes>& records);

// One entry of a BTF file as found in it.
struct EntryView {
  Bytes header;  // 144 bytes
  Bytes stream;  // flen - 140 bytes, as stored
  int fnum() const { return GetW(header, 6); }
  std::uint32_t flen() const { return GetL(header, 0); }
  int compac() const { return header[4]; }
};
// Splits a well-formed BTF file; false (with a message in *why) if it is
// not one: a bad mark, an entry running past the end, bytes after the end
// mark.
bool SplitBtf(const Bytes& file, std::vector<EntryView>* entries,
              std::string* why);

// The records of a plainly stored stream: rtype and body of each.
struct RecordView {
  int rtype;
  int stype;
  Bytes body;
};
std::vector<RecordView> SplitRecords(const Bytes& stream);

// Every catchable signal whose default action ends the process, real-time
// ones included: listed here apart from the programs' own set, so that a
// signal the programs forget shows.
std::vector<int> TerminatingSignals();

}  // namespace fixtures

#endif  // TESTS_FIXTURES_H_
