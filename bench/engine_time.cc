// Times one engine over files: the fast engine as ruvolt drives it (the
// whole content in one CompWriteAll call), as vostic drives it (-s: pieces
// of 4096 bytes), or the reference engine (-r). Prints, per file, its size,
// the stream's size, the median time of the runs and the speed in MB/s at
// the median and at the fastest run, for bench/compare.sh.
//
//   engine_time [-r] [-s] [-n RUNS] FILE...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "tests/reference_engine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Mode { kWhole, kPieces, kReference };

// Size of the stream, or -1 when the file is too large for one stream.
long Compress(Mode mode, const Bytes& content) {
  static compress::Compressor engine;
  static compress::ReferenceCompressor reference;
  long size = 0;
  auto sink = [&size](const std::uint8_t*, int count) {
    size += count;
    return 0;
  };
  const int n = static_cast<int>(content.size());
  switch (mode) {
    case Mode::kWhole:
      engine.CompWriteInit(sink);
      engine.CompWriteAll(content.data(), n);
      break;
    case Mode::kPieces:
      engine.CompWriteInit(sink);
      for (int at = 0; at < n; at += 4096) {
        engine.CompWrite(content.data() + at, std::min(4096, n - at), 1);
      }
      engine.CompWrite(content.data(), 0, 1);
      break;
    case Mode::kReference:
      reference.CompWriteInit(sink);
      reference.CompWrite(content.data(), n);
      reference.CompWrite(content.data(), 0);
      break;
  }
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::kWhole;
  int runs = 5;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "-r") == 0) {
      mode = Mode::kReference;
    } else if (std::strcmp(argv[i], "-s") == 0) {
      mode = Mode::kPieces;
    } else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      break;
    }
  }
  if (i == argc || argv[i][0] == '-') {
    std::fprintf(stderr, "usage: engine_time [-r] [-s] [-n RUNS] FILE...\n");
    return 2;
  }
  for (; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "engine_time: cannot open %s\n", argv[i]);
      return 1;
    }
    Bytes content{std::istreambuf_iterator<char>(in),
                  std::istreambuf_iterator<char>()};
    std::vector<double> seconds;
    long size = 0;
    for (int r = 0; r < runs; ++r) {
      auto start = std::chrono::steady_clock::now();
      size = Compress(mode, content);
      std::chrono::duration<double> took =
          std::chrono::steady_clock::now() - start;
      seconds.push_back(took.count());
    }
    std::sort(seconds.begin(), seconds.end());
    double median = seconds[seconds.size() / 2];
    std::printf("%s %zu %ld %.6f %.2f %.2f\n", argv[i], content.size(), size,
                median, static_cast<double>(content.size()) / 1e6 / median,
                static_cast<double>(content.size()) / 1e6 / seconds[0]);
  }
  return 0;
}
