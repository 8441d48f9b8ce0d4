// Checks the engine against the reference engine of tests/ on whole files,
// such as the benchmark corpus: every sink call, made during the same call,
// both for the content in one CompWriteAll call and in pieces of 4096 bytes
// (as vostic feeds it), and for the content parsed on each thread count
// given by -t (as ruvolt would with RUVOLT_THREADS at that count). Prints
// one line per file; exits 1 on a difference.
//
//   engine_check [-t THREADS,...] FILE...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "compress/parallel.h"
#include "tests/engine_harness.h"
#include "tests/parallel_harness.h"
#include "tests/reference_engine.h"

namespace {

// "same", or what differs first.
std::string Verdict(const compress::Log& expected,
                    const compress::Log& actual) {
  const std::string difference = compress::Difference(expected, actual);
  return difference.empty() ? "same" : difference;
}

compress::Log Reference(const std::vector<std::uint8_t>& content,
                        const std::vector<std::size_t>& pieces) {
  auto reference = std::make_unique<compress::ReferenceCompressor>();
  return compress::RunReference(*reference, content, pieces, 0);
}

std::string Check(const std::vector<std::uint8_t>& content,
                  const std::vector<std::size_t>& pieces) {
  auto engine = std::make_unique<compress::Compressor>();
  return Verdict(Reference(content, pieces),
                 compress::RunEngine(*engine, content, pieces, 0));
}

std::vector<int> ThreadCounts(const char* list) {
  std::vector<int> counts;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    const int n = std::atoi(item.c_str());
    if (n > 0) counts.push_back(n);
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  std::vector<int> thread_counts;
  if (argc > 2 && std::strcmp(argv[1], "-t") == 0) {
    thread_counts = ThreadCounts(argv[2]);
    first = 3;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: engine_check [-t THREADS,...] FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "engine_check: cannot open %s\n", argv[i]);
      return 2;
    }
    const std::vector<std::uint8_t> content(
        (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::size_t> pieces(content.size() / 4096 + 1, 4096);
    std::string line =
        "whole " + Check(content, {}) + ", in pieces " + Check(content, pieces);
    bool same = line == "whole same, in pieces same";
    if (!thread_counts.empty()) {
      const compress::Log expected = Reference(content, {});
      for (int threads : thread_counts) {
        const compress::internal::ParallelPlan plan =
            compress::internal::PlanFor(static_cast<int>(content.size()),
                                        threads);
        const std::string verdict =
            Verdict(expected, compress::RunParallel(content, plan, 0));
        line += ", " + std::to_string(threads) + " threads " + verdict;
        same = same && verdict == "same";
      }
    }
    std::printf("%s: %s\n", argv[i], line.c_str());
    if (!same) status = 1;
  }
  return status;
}
