// A slow, obviously correct writer of the one right stream for given content:
// a brute-force search of every earlier position, oldest first.
#ifndef TESTS_REFERENCE_PARSE_H_
#define TESTS_REFERENCE_PARSE_H_

#include <cstdint>
#include <span>
#include <vector>

namespace testing_ref {

std::vector<std::uint8_t> ReferenceStream(
    std::span<const std::uint8_t> content);

}  // namespace testing_ref

#endif  // TESTS_REFERENCE_PARSE_H_
