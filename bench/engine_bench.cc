// Google Benchmark over each corpus file: the fast engine fed as ruvolt
// feeds it (one CompWriteAll call), as vostic feeds it (pieces of 4096
// bytes), and the reference engine. Throughput is in the bytes/s column;
// the counter "ratio" is the stream's size over the content's.
//
//   engine_bench CORPUS_DIR [benchmark flags, e.g. --benchmark_filter=man]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "tests/reference_engine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>()};
}

void Report(benchmark::State& state, const Bytes& content, long size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(content.size()));
  state.counters["ratio"] =
      content.empty()
          ? 0.0
          : static_cast<double>(size) / static_cast<double>(content.size());
}

// Times one way of feeding an engine: feed(engine) makes one whole stream
// after CompWriteInit, whose sink only counts.
template <typename Engine, typename Feed>
void Time(benchmark::State& state, const Bytes& content, Feed feed) {
  auto engine = std::make_unique<Engine>();
  long size = 0;
  for (auto _ : state) {
    size = 0;
    engine->CompWriteInit([&size](const std::uint8_t*, int count) {
      size += count;
      return 0;
    });
    feed(*engine);
  }
  Report(state, content, size);
}

void Whole(benchmark::State& state, const Bytes& content) {
  Time<compress::Compressor>(state, content, [&](compress::Compressor& e) {
    e.CompWriteAll(content.data(), static_cast<int>(content.size()));
  });
}

void Pieces(benchmark::State& state, const Bytes& content) {
  const int n = static_cast<int>(content.size());
  Time<compress::Compressor>(state, content, [&](compress::Compressor& e) {
    for (int at = 0; at < n; at += 4096) {
      e.CompWrite(content.data() + at, std::min(4096, n - at), 1);
    }
    e.CompWrite(content.data(), 0, 1);
  });
}

void Reference(benchmark::State& state, const Bytes& content) {
  Time<compress::ReferenceCompressor>(
      state, content, [&](compress::ReferenceCompressor& e) {
        e.CompWrite(content.data(), static_cast<int>(content.size()));
        e.CompWrite(content.data(), 0);
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: engine_bench CORPUS_DIR [benchmark flags]\n");
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (entry.is_regular_file() && entry.path().filename() != "MANIFEST") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  // The contents live until the benchmarks have run.
  std::vector<std::unique_ptr<Bytes>> contents;
  for (const auto& file : files) {
    contents.push_back(std::make_unique<Bytes>(ReadFile(file)));
    const Bytes& content = *contents.back();
    const std::string name = file.filename().string();
    benchmark::RegisterBenchmark(("engine/" + name).c_str(), Whole, content)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("engine-pieces/" + name).c_str(), Pieces,
                                 content)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("reference/" + name).c_str(), Reference,
                                 content)
        ->Unit(benchmark::kMillisecond);
  }
  argv[1] = argv[0];
  int rest = argc - 1;
  benchmark::Initialize(&rest, argv + 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
