// The programs built with the tests, and running them in a scratch
// directory. The build gives their paths (the target test_programs).
#ifndef TESTS_PROGRAMS_H_
#define TESTS_PROGRAMS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/program_run.h"

#if !defined(VOSTIC_PATH) || !defined(RUVOLT_PATH) ||         \
    !defined(RUVOLT_HOOKED_PATH) || !defined(BTFDUMP_PATH) || \
    !defined(BTFDUMP_HOOKED_PATH)
#error "a test that runs the programs links test_programs"
#endif

namespace fixtures {

inline constexpr const char* kVostic = VOSTIC_PATH;
inline constexpr const char* kRuvolt = RUVOLT_PATH;
// ruvolt built for the tests alone: it stops itself (SIGSTOP) at the point
// of its rewrite that its environment names (RuvoltStopsAt).
inline constexpr const char* kRuvoltHooked = RUVOLT_HOOKED_PATH;
inline constexpr const char* kBtfdump = BTFDUMP_PATH;
// btfdump built for the tests alone: it stops itself at the point of the
// rewrite of restore that its environment names (RuvoltStopsAt).
inline constexpr const char* kBtfdumpHooked = BTFDUMP_HOOKED_PATH;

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
// The environment that stops ruvolt_hooked at `point` of the rewrite of
// `path` (of the first file it rewrites when empty): "begin" (signals held
// back, nothing done), "rescuing" (after `bytes` bytes of the rescue file),
// "rescued", "writing" (after `bytes` bytes of the new content), "written",
// "truncated" (the rescue not yet removed).
inline std::vector<std::string> RuvoltStopsAt(const std::string& point,
                                              std::size_t bytes = 0,
                                              const std::string& path = "") {
  std::vector<std::string> env = {
      "INPLACE_PAUSE_AT=" + point,
      "INPLACE_PAUSE_BYTES=" + std::to_string(bytes)};
  if (!path.empty()) env.push_back("INPLACE_PAUSE_PATH=" + path);
  return env;
}

inline RunResult RunBtfdump(const TempDir& dir,
                            const std::vector<std::string>& args,
                            const RunSetup& setup = {}) {
  return program_run::RunProgram(kBtfdump, dir.work(), args, setup);
}

}  // namespace fixtures

#endif  // TESTS_PROGRAMS_H_
