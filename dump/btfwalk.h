// Walks a BTF file entry by entry and record by record, checking every rule
// of the layout on the way, and hands what it finds to a visitor.
#ifndef DUMP_BTFWALK_H_
#define DUMP_BTFWALK_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "builder/btf.h"
#include "dump/fault.h"
#include "dump/files.h"

namespace dump {

// The most that a compacted entry may take in memory, stored or decoded.
// vostic puts at most 2^31 - 141 bytes of records into an entry, so every
// entry it writes fits; larger ones are refused rather than allocated
// blindly.
inline constexpr std::uint64_t kMaxInMemory = std::uint64_t{1} << 31;

struct EntryInfo {
  std::uint64_t offset = 0;  // of the entry mark
  std::array<std::uint8_t, builder::btf::kHeaderSize> header{};
  std::uint32_t flen = 0;
  int compac = 0;
  int fnum = 0;
  int fval = 0;
  int atype = 0;
  std::uint64_t decoded = 0;  // compacted entries: bytes of the records
  const std::uint8_t* fname() const {
    return header.data() + builder::btf::kFnameOff;
  }
};

struct RecordInfo {
  std::uint64_t index = 0;  // within the entry, from 0
  int rtype = 0;
  int stype = 0;
  std::uint32_t rlen = 0;
  // Link records (rtype 0).
  int lfnum = 0;
  std::array<int, builder::btf::kAtrCount> atr{};
  // Where the body is: in memory for a compacted entry (valid only during
  // the call), else at body_offset in the file.
  bool in_memory = false;
  std::span<const std::uint8_t> body;
  std::uint64_t body_offset = 0;
};

class BtfVisitor {
 public:
  virtual ~BtfVisitor() = default;
  // Called once the entry's header has passed its checks (and, when it is
  // compacted, once its stream has been decoded), before its records.
  virtual void Entry(const EntryInfo& entry) = 0;
  virtual void Record(const EntryInfo& entry, const RecordInfo& record) = 0;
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
