// Arbitrary bytes as a compressed stream for the stream reader, as a BTF
// file for btfdump's walk, and as a compressed record file for btfdump's
// header and stream checks. None may crash or read outside its input; every
// fault must lie inside what was given; the reader must agree with a slow
// reference, whole and in pieces, and with its measure-only use.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compress/decode.h"
#include "dump/btfwalk.h"
#include "dump/files.h"
#include "dump/recfile.h"
#include "format/recfile.h"
#include "tests/reference_decode.h"

namespace {

// Touches every body piece the walk hands over, so that a span pointing
// outside its buffer shows under the sanitizers, and counts them against
// the record's length.
class TouchingVisitor : public dump::BtfVisitor {
 public:
  void Entry(const dump::EntryInfo& entry) override {
    sum_ += static_cast<unsigned>(entry.fnum);
  }
  void Record(const dump::EntryInfo&, const dump::RecordInfo&) override {
    body_ = 0;
  }
  void Body(const dump::RecordInfo&,
            std::span<const std::uint8_t> piece) override {
    for (std::uint8_t b : piece) sum_ += b;
    body_ += piece.size();
  }
  void RecordEnd(const dump::EntryInfo& e, const dump::RecordInfo& r) override {
    if (e.compac != 0 && r.rtype != 0 && body_ != r.rlen) std::abort();
  }

 private:
  unsigned sum_ = 0;
  std::uint64_t body_ = 0;
};

struct Decoded {
  compress::DecodeResult result;
  std::vector<std::uint8_t> content;
};

Decoded DecodeInPieces(const std::uint8_t* data, std::size_t size,
                       std::size_t piece) {
  compress::MemorySource source({data, size}, piece);
  compress::StreamReader reader(&source);
  Decoded d;
  for (auto p = reader.Read(); !p.empty(); p = reader.Read()) {
    if (p.size() > compress::StreamReader::kPieceSize) std::abort();
    d.content.insert(d.content.end(), p.begin(), p.end());
  }
  d.result = reader.result();
  return d;
}

void CheckDecoder(const std::uint8_t* data, std::size_t size) {
  const testing_ref::ReferenceResult ref =
      testing_ref::ReferenceDecode({data, size});
  // The stored bytes whole, and in pieces of a size the input chooses.
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 17;
  for (std::size_t p : {size + 1, piece}) {
    const Decoded d = DecodeInPieces(data, size, p);
    if (d.result.status != ref.status || d.content != ref.content ||
        d.result.size != ref.content.size()) {
      std::abort();
    }
    if (ref.status != compress::DecodeStatus::kOk &&
        (d.result.offset != ref.offset || d.result.offset >= size)) {
      std::abort();
    }
  }
  compress::MemorySource source({data, size}, piece);
  const compress::DecodeResult m = compress::MeasureStream(&source);
  if (m.status != ref.status || m.size != ref.content.size() ||
      (m.status != compress::DecodeStatus::kOk && m.offset != ref.offset)) {
    std::abort();
  }
}

void CheckWalk(const dump::InputFile& in, std::size_t size) {
  TouchingVisitor visitor;
  const dump::BtfReport report = dump::WalkBtf(in, &visitor);
  if (report.fault && !report.fault->entry && report.fault->offset > size) {
    std::abort();
  }
}

// Every file as a record file, whatever its magic: the header, the stream
// check, and for a file that passes, the content handed out whole.
void CheckRecord(const dump::InputFile& in, std::size_t size) {
  dump::RecFile rec;
  std::optional<dump::Fault> f = dump::ReadRecHeader(in, &rec);
  if (!f.has_value()) f = dump::CheckRecStream(in, rec);
  if (f.has_value()) {
    // Only the size field of a file too short for it lies beyond the end.
    if (f->offset > size && f->offset != format::rec::kSizeOff) std::abort();
    return;
  }
  std::uint64_t produced = 0;
  f = dump::DecodeRec(in, rec, [&produced](std::span<const std::uint8_t> p) {
    produced += p.size();
    return true;
  });
  if (f.has_value() || produced != rec.content_size) std::abort();
}

void CheckFile(const std::uint8_t* data, std::size_t size) {
  // btfdump reads files; a memory file keeps the fuzzer off the disk.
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
    CheckWalk(in, size);
    CheckRecord(in, size);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  CheckDecoder(data, size);
  CheckFile(data, size);
  return 0;
}
