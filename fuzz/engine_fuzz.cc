// Fuzz target: the fast engine against the reference engine on the same
// content, split at points that the input chooses, with a sink that may
// refuse. Any difference in sink calls, in the CompWrite call that made
// them, or in results stops the run. A stream that the sink took whole must
// also equal the one-piece stream and the slow reference parse, and decode
// back to the content.
//
// Input layout: byte 0 holds the number of split points (low four bits)
// and the sink call that is refused (high four bits, 0 for none); then two
// bytes per split point (an offset into the content, little-endian, taken
// modulo its length); the rest is the content. Without split points the
// whole content goes through CompWriteAll.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "compress/decode.h"
#include "tests/engine_harness.h"
#include "tests/reference_engine.h"
#include "tests/reference_parse.h"

namespace {

// The brute-force parse takes time in the square of the window per byte:
// larger content is left to the comparison with the reference engine.
constexpr std::size_t kParseLimit = 2048;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "engine stream: %s\n", what);
  std::abort();
}

std::vector<std::uint8_t> Joined(const compress::Log& log) {
  std::vector<std::uint8_t> stream;
  for (const auto& call : log.calls) {
    stream.insert(stream.end(), call.begin(), call.end());
  }
  return stream;
}

// The stream of a run that no sink refused, against the other ways of
// getting it.
void CheckStream(compress::Compressor& engine,
                 const std::vector<std::uint8_t>& content,
                 const compress::Log& log) {
  std::vector<std::uint8_t> stream = Joined(log);
  compress::Log whole = compress::RunEngine(engine, content, {}, 0);
  if (Joined(whole) != stream) Fail("differs from the one-piece stream");
  if (content.size() <= kParseLimit &&
      testing_ref::ReferenceStream(content) != stream) {
    Fail("differs from the reference parse");
  }
  std::vector<std::uint8_t> decoded;
  compress::DecodeResult result = compress::DecodeStream(stream, &decoded);
  if (result.status != compress::DecodeStatus::kOk) Fail("does not decode");
  if (decoded != content) Fail("decodes to other content");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::size_t splits = input[0] & 0x0F;
  const int refuse_at = input[0] >> 4;
  std::size_t at = 1 + 2 * splits;
  if (at > size) return 0;
  std::vector<std::uint8_t> content(input + at, input + size);

  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < splits && !content.empty(); ++i) {
    std::size_t offset = static_cast<std::size_t>(input[1 + 2 * i]) |
                         static_cast<std::size_t>(input[2 + 2 * i]) << 8;
    cuts.push_back(offset % content.size());
  }
  std::vector<std::size_t> pieces;
  if (splits > 0) {
    std::sort(cuts.begin(), cuts.end());
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      // A count of 0 is the final flush, so empty pieces are left out.
      if (cut > from) pieces.push_back(cut - from);
      from = cut;
    }
    if (content.size() > from) pieces.push_back(content.size() - from);
  }

  static auto engine = std::make_unique<compress::Compressor>();
  static auto reference = std::make_unique<compress::ReferenceCompressor>();
  compress::Log expected =
      compress::RunReference(*reference, content, pieces, refuse_at);
  compress::Log actual =
      compress::RunEngine(*engine, content, pieces, refuse_at);
  std::string difference = compress::Difference(expected, actual);
  if (!difference.empty()) {
    std::fprintf(stderr, "engine differs from the reference: %s\n",
                 difference.c_str());
    std::abort();
  }
  if (refuse_at == 0) CheckStream(*engine, content, actual);
  return 0;
}
