// Measures a compressed stream without producing its content: how many bytes
// it stands for, and the first malformed token. It runs over a file in pieces,
// so a stream can be judged before any memory is set aside for its content.
#ifndef DUMP_METER_H_
#define DUMP_METER_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dump/files.h"

namespace dump {

// The bytes of one stream, taken front to back.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next byte, or -1 when the stream is used up.
  virtual int Next() = 0;
  // Passes over n bytes; false (the stream then used up) when fewer are left.
  virtual bool Skip(std::uint64_t n) = 0;
  // Bytes taken or passed over so far.
  virtual std::uint64_t Offset() const = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  int Next() override;
  bool Skip(std::uint64_t n) override;
  std::uint64_t Offset() const override { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// len bytes of in from off, read 64 KiB at a time.
class FileSource : public ByteSource {
 public:
  FileSource(const InputFile& in, std::uint64_t off, std::uint64_t len);
  int Next() override;
  bool Skip(std::uint64_t n) override;
  std::uint64_t Offset() const override { return pos_; }
  // A read of the file failed; the stream then looked used up.
  bool failed() const { return failed_; }

 private:
  const InputFile& in_;
  std::uint64_t off_;
  std::uint64_t len_;
  std::uint64_t pos_ = 0;
  std::vector<std::uint8_t> buf_;
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
  bool failed_ = false;
};

enum class StreamFault {
  kNone,
  kTruncated,       // a token cut short by the end of the stream
  kZeroDistance,    // a match with distance 0
  kDistanceTooFar,  // a match reaching before the stream's first byte
  kBeyondHistory,   // distance 4095: no writer keeps that much history
  kOverLimit,       // the content would grow beyond the limit
};

const char* StreamFaultText(StreamFault fault);

struct StreamMeasure {
  StreamFault fault = StreamFault::kNone;
  std::uint64_t offset = 0;  // stream offset of the offending token
  std::uint64_t size = 0;    // content of the tokens before it
};

// Walks the tokens of src. Accepts exactly the streams that
// compress::DecodeStream decodes without fault, less those with a distance of
// 4095, and gives the content size that it would produce; stops with
// kOverLimit at the first token that takes the content beyond limit.
StreamMeasure MeasureStream(ByteSource& src, std::uint64_t limit);

}  // namespace dump

#endif  // DUMP_METER_H_
