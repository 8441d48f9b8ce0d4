// A program outside btron-tools that uses its library: it compresses a
// buffer with the engine, reads the stream back, stores it as a compressed
// record file, then lists the entries and records of a BTF file.
//
//   consumer BTF_FILE RECORD_FILE
//
// Exit status 0, or 1 with a message when something fails.
#include <compress/compress.h>
#include <compress/decode.h>
#include <format/btf.h>
#include <format/byteorder.h>
#include <format/recfile.h>
#include <format/tcode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace btf = format::btf;

// Never returns, so callers go on after a check as if it had passed, with no else branch. The exit
// status is 1 for each failure reported here.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "consumer: %s\n", what.c_str());
  std::exit(1);
}

// Some text that repeats with small changes, as record bodies often do.
Bytes SampleContent() {
  // The 100 lines are 32 bytes each plus the digits of their number: 3200 + 9 + 180 + 3 = 3392
  // bytes.
  std::string text;
  for (int line = 1; line <= 100; ++line) {
    text += "line " + std::to_string(line) + ": the same words once more\n";
  }
  return Bytes(text.begin(), text.end());
}

// The whole content as one compressed stream.
Bytes Compress(const Bytes& content) {
  Bytes stream;
  // Large fixed tables: on the heap, not on the stack.
  auto engine = std::make_unique<compress::Compressor>();
  // The callback appends each piece as it comes, so the stream grows in output order with no size
  // known beforehand. It holds stream by reference, which works because stream is declared before
  // the engine and outlives it.
  engine->CompWriteInit([&stream](const std::uint8_t* bytes, int count) {
    stream.insert(stream.end(), bytes, bytes + count);
    return 0;
  });
  if (engine->CompWriteAll(content.data(), static_cast<int>(content.size())) !=
      0) {
    Fail("the engine stopped");
  }
  return stream;
}

// Serves both the round trip in main and the compacted entries in ListBtf. Any status but kOk ends
// the program, so a caller never sees partial content.
Bytes Decode(std::span<const std::uint8_t> stream) {
  Bytes content;
  const compress::DecodeResult result =
      compress::DecodeStream(stream, &content);
  if (result.status != compress::DecodeStatus::kOk) {
    Fail(std::string("stream refused: ") +
         compress::DecodeStatusText(result.status) + " at byte " +
         std::to_string(result.offset));
  }
  return content;
}

// The record file: the 16-byte header, then the stream.
void WriteRecordFile(const char* path, const Bytes& stream,
                     std::uint32_t content_size) {
  // Sized to the header first, so that PutHeader has bytes to fill in and the stream appended next
  // starts right behind them. The size passed on is that of the content, not of the stream.
  Bytes file(format::rec::kHeaderSize);
  format::rec::PutHeader(file, format::rec::Magic::kNormal, content_size);
  file.insert(file.end(), stream.begin(), stream.end());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()),
            static_cast<std::streamsize>(file.size()));
  // Flushing brings a late write error to light before success is printed. A failed open shows
  // here too, since the stream stays in its failed state.
  if (!out.flush()) Fail(std::string("cannot write ") + path);
  std::printf("wrote %s (%zu bytes)\n", path, file.size());
}

Bytes ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(std::string("cannot open ") + path);
  // Stream buffer iterators take the bytes raw, white space included. An empty file gives an empty
  // vector, which ListBtf then refuses for want of an end mark.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The 20 TRON-code places of a name as text: ASCII where a code has it.
std::string NameText(std::span<const std::uint8_t> header) {
  std::string text;
  for (int i = 0; i < btf::kNameChars; ++i) {
    const std::uint16_t code = format::LoadLE16(
        header, static_cast<std::size_t>(btf::kFnameOff + 2 * i));
    // A shorter name ends at its first 0 code; one that fills all 20 places has none and ends with
    // the loop.
    if (code == 0) break;
    const char ascii = format::AsciiOfTron(code);
    text += ascii != 0 ? ascii : '?';
  }
  return text;
}

// Expects the records already decoded. An empty span prints nothing.
void ListRecords(std::span<const std::uint8_t> records) {
  std::size_t at = 0;
  while (at < records.size()) {
    const std::uint64_t left = records.size() - at;
    if (left < btf::kRecHeaderSize) Fail("a record header is cut short");
    const auto head = records.subspan(at);
    const int rtype = format::LoadLE16(head, btf::kRtypeOff);
    const std::uint32_t rlen = format::LoadLE32(head, btf::kRlenOff);
    // Must come before the body is cut out, as subspan does not check its bounds. With 20 bytes
    // left, an rlen of 12 just fits and 13 does not.
    if (!btf::RecordFits(left, rlen)) Fail("a record runs past its entry");
    const auto body = head.subspan(btf::kRecHeaderSize, rlen);
    if (btf::IsLink(rtype)) {
      // The reads below take bytes 0..11 of the body, so the length has to be settled first.
      if (!btf::LinkLengthValid(rlen)) Fail("a link of the wrong length");
      std::printf("  link to file %d, attributes",
                  format::LoadLE16(body, btf::kLfnumOff));
      for (int i = 0; i < btf::kAtrCount; ++i) {
        std::printf(" %d", format::LoadLE16(body, static_cast<std::size_t>(
                                                      btf::kAtrOff + 2 * i)));
      }
      std::printf("\n");
    } else {
      std::printf("  data rtype %d stype 0x%04x, %u bytes\n", rtype,
                  format::LoadLE16(head, btf::kStypeOff), rlen);
    }
    at += btf::kRecHeaderSize + rlen;
  }
}

// Walks the entries up to the end mark.
void ListBtf(const char* path) {
  const Bytes file = ReadFile(path);
  const std::span<const std::uint8_t> bytes(file);
  std::size_t at = 0;
  int entries = 0;
  for (;;) {
    // No step moves past the end of the file, so this unsigned subtraction cannot wrap.
    if (bytes.size() - at < btf::kMarkSize) Fail("no end mark");
    const btf::Mark mark = btf::MarkOf(bytes.subspan(at, btf::kMarkSize));
    if (mark == btf::Mark::kBad) {
      Fail("a bad mark at byte " + std::to_string(at));
    }
    at += btf::kMarkSize;
    if (mark == btf::Mark::kEnd) break;
    if (bytes.size() - at < btf::kHeaderSize) {
      Fail("a file header is cut short");
    }
    const auto header = bytes.subspan(at, btf::kHeaderSize);
    const std::uint32_t flen = format::LoadLE32(header, btf::kFlenOff);
    // The lower bound is tested first because the subtraction is unsigned: an flen of 100 would
    // wrap to a huge length. An flen of 160 means 20 stored bytes.
    if (flen < btf::kHeaderRest ||
        flen - btf::kHeaderRest > bytes.size() - at - btf::kHeaderSize) {
      Fail("an entry runs past the end of the file");
    }
    const auto stored =
        bytes.subspan(at + btf::kHeaderSize, flen - btf::kHeaderRest);
    const btf::Compac compac = btf::CompacOf(header);
    if (compac == btf::Compac::kUnknown) Fail("an unknown compac byte");
    const Bytes records = compac == btf::Compac::kCompacted
                              ? Decode(stored)
                              : Bytes(stored.begin(), stored.end());
    std::printf("file %d \"%s\" atype 0x%04x, %s, %zu bytes of records\n",
                format::LoadLE16(header, btf::kFnumOff),
                NameText(header).c_str(),
                format::LoadLE16(header, btf::kAtypeOff),
                compac == btf::Compac::kCompacted ? "compacted" : "plain",
                records.size());
    ListRecords(records);
    // Advances by the stored length, not by records.size(), which differs once an entry is
    // decoded.
    at += btf::kHeaderSize + stored.size();
    ++entries;
  }
  // The loop leaves at just behind the end mark, hence the step back. Bytes after the mark are not
  // looked at.
  std::printf("%s: %d entries, end mark at byte %zu\n", path, entries,
              at - btf::kMarkSize);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer BTF_FILE RECORD_FILE\n");
    return 2;
  }
  const Bytes content = SampleContent();
  const Bytes stream = Compress(content);
  const Bytes back = Decode(stream);
  std::printf("engine: %zu bytes -> %zu bytes -> %zu bytes, %s\n",
              content.size(), stream.size(), back.size(),
              back == content ? "the same" : "DIFFERENT");
  // The record file is written only from a stream that has decoded back to the same content.
  if (back != content) return 1;
  WriteRecordFile(argv[2], stream, static_cast<std::uint32_t>(content.size()));
  ListBtf(argv[1]);
  return 0;
}
