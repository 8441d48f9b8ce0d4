// Reading compressed streams back. One reader of the token grammar serves
// every use: it reproduces the content piece by piece from 4094 bytes of
// history, or, measuring only, walks the tokens without producing anything.
// Memory is fixed whatever the stream's length, and nothing is read outside
// the pieces that the source hands over.
//
// A stream is refused at its first malformed token: a distance of 0, a
// distance beyond the content produced so far, a distance of 4095 (beyond
// the history), a token cut short by the end of the stored bytes, or a token
// that takes the content beyond the caller's limit. The checks are made in
// that order, so each malformed token has one fault.
#ifndef COMPRESS_DECODE_H_
#define COMPRESS_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace compress {

enum class DecodeStatus {
  kOk,
  kZeroDistance,    // a match with distance 0
  kDistanceTooFar,  // a match reaching before the stream's first byte
  kBeyondHistory,   // a match at distance 4095
  kTruncated,       // a token cut short by the end of the stored bytes
  kOverLimit,       // a token that takes the content beyond the limit
};

// Text for a status, for messages ("match distance 0", ...).
const char* DecodeStatusText(DecodeStatus status);

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kOk;
  std::uint64_t offset = 0;  // stream offset of the offending token
  std::uint64_t size = 0;    // content of the tokens before it, or of all
};

inline constexpr std::uint64_t kNoLimit =
    std::numeric_limits<std::uint64_t>::max();

// The stored bytes of one stream, front to back, in pieces of any size.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The next stored bytes, valid until the next call; empty once the stream
  // is used up (and then never called again by the reader).
  virtual std::span<const std::uint8_t> Next() = 0;
};

// A stream held in memory, handed out in pieces of at most `piece` bytes.
class MemorySource final : public StreamSource {
 public:
  explicit MemorySource(
      std::span<const std::uint8_t> stream,
      std::size_t piece = std::numeric_limits<std::size_t>::max())
      : stream_(stream), piece_(piece == 0 ? 1 : piece) {}
  std::span<const std::uint8_t> Next() override;

 private:
  std::span<const std::uint8_t> stream_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Decodes one stream from a source, handing the content out in pieces.
class StreamReader {
 public:
  // Every match reaches at most this far back.
  static constexpr std::size_t kHistory = 4094;
  // Content handed out by one Read, at most.
  static constexpr std::size_t kPieceSize = 60 * 1024;

  // source outlives the reader. limit: the most content the stream may
  // give; the token that would go beyond it is refused with kOverLimit.
  explicit StreamReader(StreamSource* source, std::uint64_t limit = kNoLimit);

  // The next piece of content, whole tokens only, valid until the next
  // call. Empty at the end of the stream and at the first fault; result()
  // then tells which.
  std::span<const std::uint8_t> Read();

  // The outcome so far: the status, and the content handed out.
  const DecodeResult& result() const { return result_; }

  // Walks the rest of the stream without producing its content, as
  // MeasureStream does.
  friend DecodeResult MeasureStream(StreamSource* source, std::uint64_t limit);

 private:
  static constexpr std::size_t kMaxToken = 256;  // content of one token
  static constexpr std::size_t kCapacity = kHistory + kPieceSize;

  enum class Use { kDecode, kMeasure };
  StreamReader(StreamSource* source, std::uint64_t limit, Use use);

  bool Step();
  bool Literals(std::uint64_t token, std::size_t count);
  bool Match(std::uint64_t token, unsigned word, std::size_t length);
  bool Fail(DecodeStatus status, std::uint64_t token);
  int NextByte();
  bool TakeBytes(std::uint8_t* to, std::size_t count);
  bool Refill();
  void CopyMatch(std::size_t distance, std::size_t length);
  void KeepHistory();

  StreamSource* source_;
  std::uint64_t limit_;
  bool produce_;
  bool done_ = false;
  bool source_ended_ = false;
  std::span<const std::uint8_t> in_;  // the source's current piece
  std::size_t in_pos_ = 0;
  std::uint64_t offset_ = 0;  // stored bytes taken so far
  // The last kHistory bytes of content, then the piece being filled.
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t fill_ = 0;
  DecodeResult result_;
};

// The size that the stream decodes to, or its first fault, without
// producing the content and without any history.
DecodeResult MeasureStream(StreamSource* source,
                           std::uint64_t limit = kNoLimit);

// The whole content of stream into *out (replacing what it held); after a
// fault, *out holds the content of the tokens before it.
DecodeResult DecodeStream(std::span<const std::uint8_t> stream,
                          std::vector<std::uint8_t>* out);

}  // namespace compress

#endif  // COMPRESS_DECODE_H_
