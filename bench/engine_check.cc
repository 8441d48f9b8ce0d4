// Checks the engine against the reference engine of tests/ on whole files,
// such as the benchmark corpus: every sink call, made during the same call,
// both for the content in one CompWriteAll call and in pieces of 4096 bytes
// (as vostic feeds it). Prints one line per file; exits 1 on a difference.
//
//   engine_check FILE...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "tests/engine_harness.h"
#include "tests/reference_engine.h"

namespace {

// "same", or what differs first.
std::string Check(const std::vector<std::uint8_t>& content,
                  const std::vector<std::size_t>& pieces) {
  auto engine = std::make_unique<compress::Compressor>();
  auto reference = std::make_unique<compress::ReferenceCompressor>();
  const compress::Log expected =
      compress::RunReference(*reference, content, pieces, 0);
  const compress::Log actual = compress::RunEngine(*engine, content, pieces, 0);
  const std::string difference = compress::Difference(expected, actual);
  return difference.empty() ? "same" : difference;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_check FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "engine_check: cannot open %s\n", argv[i]);
      return 2;
    }
    const std::vector<std::uint8_t> content(
        (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::size_t> pieces(content.size() / 4096 + 1, 4096);
    const std::string whole = Check(content, {});
    const std::string in_pieces = Check(content, pieces);
    std::printf("%s: whole %s, in pieces %s\n", argv[i], whole.c_str(),
                in_pieces.c_str());
    if (whole != "same" || in_pieces != "same") status = 1;
  }
  return status;
}
