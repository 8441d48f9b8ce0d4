// Runs of the parallel parse by a given plan, and of the one-thread engine,
// logged as the engine harness logs them (one mark and one result for the
// whole content), for comparing the two.
#ifndef TESTS_PARALLEL_HARNESS_H_
#define TESTS_PARALLEL_HARNESS_H_

#include <cstdint>
#include <vector>

#include "compress/parallel.h"
#include "tests/engine_harness.h"

namespace compress {

// The content through the parallel parse by `plan` on a fresh stream; a
// sink that refuses its refuse_at-th call (0: never).
Log RunParallel(const std::vector<std::uint8_t>& content,
                const internal::ParallelPlan& plan, int refuse_at);

// The same through the one-thread engine: the content in one CompWrite
// call and the final flush, logged as one call.
Log RunOneThread(const std::vector<std::uint8_t>& content, int refuse_at);

}  // namespace compress

#endif  // TESTS_PARALLEL_HARNESS_H_
