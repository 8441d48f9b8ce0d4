// What is wrong with an input file and where: the byte offset of the
// offending field, mark, record or token.
#ifndef DUMP_FAULT_H_
#define DUMP_FAULT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace dump {

struct Fault {
  Fault() = default;
  Fault(std::string what_, std::uint64_t offset_,
        std::optional<std::uint64_t> entry_ = std::nullopt)
      : what(std::move(what_)), offset(offset_), entry(entry_) {}

  std::string what;
  std::uint64_t offset = 0;
  // Set for a fault inside the decoded records of a compacted entry: the
  // offset then counts within those records, and this is the offset of the
  // entry's mark in the file.
  std::optional<std::uint64_t> entry;

  // "<what> at offset N", or "... at offset N of the decoded records of the
  // entry at offset M".
  std::string Text() const;
};

}  // namespace dump

#endif  // DUMP_FAULT_H_
