/*
 * Drives a fresh engine through one whole stream, parallel or one-thread, and logs the sink's
 * calls and the result in the same form, so that two logs can be compared.
 */
#include "tests/parallel_harness.h"

#include <memory>

#include "compress/engine.h"

namespace compress {
namespace {

template <typename Feed>
Log Run(int refuse_at, Feed feed) {
  Log log;
  auto engine = std::make_unique<internal::Engine>();
  engine->CompWriteInit(
      [&log, refuse_at](const std::uint8_t* bytes, int count) {
        log.calls.emplace_back(bytes, bytes + count);
        // The call is logged before it is counted, so the count starts at 1 and a refuse_at of 0
        // never matches.
        return static_cast<int>(log.calls.size()) == refuse_at ? -1000 : 0;
      });
  const int r = feed(*engine);
  log.marks.push_back(log.calls.size());
  log.results.push_back(r);
  // After the stream every call comes back with its result, unheard.
  const std::size_t calls = log.calls.size();
  if (r != 0 &&
      (engine->CompWrite(nullptr, 0) != r || log.calls.size() != calls)) {
    // A second result, such as -1001 after -1000, marks a log whose engine changed its result or
    // called the sink again.
    log.results.push_back(r - 1);
  }
  return log;
}

}  // namespace

Log RunParallel(const std::vector<std::uint8_t>& content,
                const internal::ParallelPlan& plan, int refuse_at) {
  return Run(refuse_at, [&](internal::Engine& engine) {
    if (content.empty()) return engine.CompWrite(content.data(), 0);
    return internal::CompWriteAllParallel(
        engine, content.data(), static_cast<int>(content.size()), plan);
  });
}

Log RunOneThread(const std::vector<std::uint8_t>& content, int refuse_at) {
  return Run(refuse_at, [&](internal::Engine& engine) {
    // A zero-length call is the final flush, so empty content must skip this write or it would
    // flush twice.
    int r = content.empty()
                ? 0
                : engine.CompWrite(content.data(),
                                   static_cast<int>(content.size()));
    return r != 0 ? r : engine.CompWrite(content.data(), 0);
  });
}

}  // namespace compress
