// Fault texts with their offsets.
#include "dump/fault.h"

namespace dump {

std::string Fault::Text() const {
  std::string t = what + " at offset " + std::to_string(offset);
  if (entry.has_value()) {
    t += " of the decoded records of the entry at offset " +
         std::to_string(*entry);
  }
  return t;
}

}  // namespace dump
