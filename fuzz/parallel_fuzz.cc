// Fuzz target: the parallel parse against the one-thread engine on the
// same content, with the thread count, chunk size, patience and refused
// sink call that the input chooses. Any difference in sink calls or results
// stops the run.
//
// Input layout: byte 0 holds the threads less one (low three bits) and how
// many times the content is repeated less one (high five bits: long
// periods); bytes 1 and 2 the chunk size less one (little-endian, 15
// bits; the top bit begins the parse alone in steps of 1 KiB); byte 3
// the decisions made alone in a chunk before its rest is parsed again in
// pieces, less one (low seven bits; the top bit leaves no room for the
// chunks' tokens, so that their decisions are written one by one); byte 4
// the refused sink call (0 for none); the rest is the content.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compress/parallel.h"
#include "tests/engine_harness.h"
#include "tests/parallel_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input,
                                      std::size_t size) {
  constexpr std::size_t kHeader = 5;
  if (size < kHeader) return 0;
  compress::internal::ParallelPlan plan;
  plan.threads = 1 + (input[0] & 0x07);
  const int repeats = 1 + (input[0] >> 3);
  plan.chunk = 1 + ((input[1] | input[2] << 8) & 0x7FFF);
  plan.give_up = 1 + (input[3] & 0x7F);
  if ((input[3] & 0x80) != 0) plan.fail = compress::internal::kFailTokenRoom;
  // The high bit of the chunk size: begin alone in steps of 1 KiB.
  plan.probe = (input[2] & 0x80) != 0 ? 1024 : 0;
  const int refuse_at = input[4];
  std::vector<std::uint8_t> content;
  for (int i = 0; i < repeats; ++i) {
    content.insert(content.end(), input + kHeader, input + size);
  }
  // Every chunk warms its chains on up to 4094 bytes before it, whatever
  // its size: a bounded count of chunks keeps a run of tiny chunks over a
  // repeated input within the fuzzer's time, and small inputs still get
  // chunks of a byte.
  constexpr std::size_t kMostChunks = 512;
  plan.chunk =
      std::max(plan.chunk, static_cast<int>(content.size() / kMostChunks) + 1);
  const compress::Log expected = compress::RunOneThread(content, refuse_at);
  const compress::Log actual = compress::RunParallel(content, plan, refuse_at);
  const std::string difference = compress::Difference(expected, actual);
  if (!difference.empty()) {
    std::fprintf(stderr, "parallel parse differs from one thread: %s\n",
                 difference.c_str());
    std::abort();
  }
  return 0;
}
