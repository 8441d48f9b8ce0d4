// Walks a BTF file entry by entry and record by record, checking every rule
// of the layout on the way, and hands what it finds to a visitor. A
// compacted entry's records are read from its stream as it decodes, so
// memory does not grow with the entry.
#ifndef DUMP_BTFWALK_H_
#define DUMP_BTFWALK_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dump/fault.h"
#include "dump/files.h"
#include "format/btf.h"

namespace dump {

// The most that a compacted entry may hold, stored or decoded. vostic puts
// at most 2^31 - 141 bytes of records into an entry, so every entry it
// writes fits; a larger claim is refused before it is decoded, rather than
// decoded for hours.
inline constexpr std::uint64_t kMaxRecords = std::uint64_t{1} << 31;

struct EntryInfo {
  std::uint64_t offset = 0;  // of the entry mark
  std::array<std::uint8_t, format::btf::kHeaderSize> header{};
  std::uint32_t flen = 0;
  int compac = 0;
  int fnum = 0;
  int fval = 0;
  int atype = 0;
  std::uint64_t decoded = 0;  // compacted entries: bytes of the records
  const std::uint8_t* fname() const {
    return header.data() + format::btf::kFnameOff;
  }
};

struct RecordInfo {
  std::uint64_t index = 0;  // within the entry, from 0
  int rtype = 0;
  int stype = 0;
  std::uint32_t rlen = 0;
  // Link records (rtype 0).
  int lfnum = 0;
  std::array<int, format::btf::kAtrCount> atr{};
  // Plainly stored entries: where the body lies in the file.
  std::uint64_t body_offset = 0;
};

class BtfVisitor {
 public:
  virtual ~BtfVisitor() = default;
  // Called once the entry's header has passed its checks (and, when it is
  // compacted, once its stream has been checked), before its records.
  virtual void Entry(const EntryInfo& entry) = 0;
  // Called once a record's header (and a link's body) has passed its
  // checks, before its body.
  virtual void Record(const EntryInfo& entry, const RecordInfo& record) = 0;
  // The body of a data record of a compacted entry, front to back in
  // pieces that are valid only during the call.
  virtual void Body(const RecordInfo& /*record*/,
                    std::span<const std::uint8_t> /*piece*/) {}
  // After the record's body: every piece of it has been handed over.
  virtual void RecordEnd(const EntryInfo& /*entry*/,
                         const RecordInfo& /*record*/) {}
};

struct BtfReport {
  std::optional<Fault> fault;  // the first thing wrong; the walk stops there
  // Only when there is no fault: links to numbers that no entry bears, and
  // numbers borne by more than one entry.
  std::vector<Fault> warnings;
  std::uint64_t entries = 0;
};

// Walks in from its first byte. visitor may be null (a check only).
BtfReport WalkBtf(const InputFile& in, BtfVisitor* visitor);

}  // namespace dump

#endif  // DUMP_BTFWALK_H_
