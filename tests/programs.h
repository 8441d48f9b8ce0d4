// The programs built with the tests, and running them in a scratch
// directory. The build gives their paths (the target test_programs).
#ifndef TESTS_PROGRAMS_H_
#define TESTS_PROGRAMS_H_

#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/program_run.h"

#if !defined(VOSTIC_PATH) || !defined(RUVOLT_PATH) || !defined(BTFDUMP_PATH)
#error "a test that runs the programs links test_programs"
#endif

namespace fixtures {

inline constexpr const char* kVostic = VOSTIC_PATH;
inline constexpr const char* kRuvolt = RUVOLT_PATH;
inline constexpr const char* kBtfdump = BTFDUMP_PATH;

using program_run::RunResult;
using program_run::RunSetup;

// Runs the program in dir.work().
inline RunResult RunVostic(const TempDir& dir,
                           const std::vector<std::string>& args,
                           const RunSetup& setup = {}) {
  return program_run::RunProgram(kVostic, dir.work(), args, setup);
}
inline RunResult RunRuvolt(const TempDir& dir,
                           const std::vector<std::string>& args,
                           const RunSetup& setup = {}) {
  return program_run::RunProgram(kRuvolt, dir.work(), args, setup);
}
inline RunResult RunBtfdump(const TempDir& dir,
                            const std::vector<std::string>& args,
                            const RunSetup& setup = {}) {
  return program_run::RunProgram(kBtfdump, dir.work(), args, setup);
}

}  // namespace fixtures

#endif  // TESTS_PROGRAMS_H_
