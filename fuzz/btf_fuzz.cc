// Arbitrary bytes as a BTF file for btfdump's walk, and as a compressed
// stream for the decoder: neither may crash or read outside its input, and
// every fault they report must lie inside what they were given.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "compress/decode.h"
#include "dump/btfwalk.h"
#include "dump/files.h"

namespace {

// Touches every body the walk hands over, so that a span pointing outside
// its buffer shows under the sanitizers.
class TouchingVisitor : public dump::BtfVisitor {
 public:
  void Entry(const dump::EntryInfo& entry) override {
    sum_ += static_cast<unsigned>(entry.fnum);
  }
  void Record(const dump::EntryInfo&, const dump::RecordInfo&) override {}
  void Body(const dump::RecordInfo&,
            std::span<const std::uint8_t> piece) override {
    for (std::uint8_t b : piece) sum_ += b;
  }

 private:
  unsigned sum_ = 0;
};

void CheckDecoder(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out;
  const compress::DecodeResult r = compress::DecodeStream({data, size}, &out);
  if (r.status != compress::DecodeStatus::kOk && r.offset >= size) std::abort();
}

void CheckWalk(const std::uint8_t* data, std::size_t size) {
  // The walk reads files; a memory file keeps the fuzzer off the disk.
  const int fd = memfd_create("btf", MFD_CLOEXEC);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  dump::InputFile in;
  std::string why;
  if (done == size && in.Open("/proc/self/fd/" + std::to_string(fd), &why)) {
    TouchingVisitor visitor;
    const dump::BtfReport report = dump::WalkBtf(in, &visitor);
    if (report.fault && !report.fault->entry && report.fault->offset > size) {
      std::abort();
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  CheckDecoder(data, size);
  CheckWalk(data, size);
  return 0;
}
