// Fuzz target: ruvolt's in-place rewrite of one file, in process, with the
// input as the file's content. The file lives in a folder of its own on a
// memory file system, so the fuzzer stays off the disk.
//
// Afterwards the file must be untouched, or be a complete record file: the
// header with the content's size, a stream that decodes to the content, and
// no more than the content's size rounded up to a multiple of 8. Content
// that already begins like a record file is never rewritten, and nothing
// but the file is left in its folder.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "compress/decode.h"
#include "format/recfile.h"
#include "reccomp/comprec.h"

namespace {

namespace rec = format::rec;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "record file rewrite: %s\n", what);
  std::abort();
}

// A folder that only this process uses: under $BTRON_FUZZ_SCRATCH (a run of
// the fuzzer ends without the exit handlers, so its caller cleans up), else
// on /dev/shm where there is one.
// A plain array, so that it is still there when the exit handler runs.
char folder[4096];

const char* Folder() {
  if (folder[0] != '\0') return folder;
  const char* scratch = std::getenv("BTRON_FUZZ_SCRATCH");
  const char* base = scratch != nullptr              ? scratch
                     : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                     : "/tmp";
  std::snprintf(folder, sizeof folder, "%s/comprec-fuzz-XXXXXX", base);
  if (mkdtemp(folder) == nullptr) Fail("no scratch folder");
  std::atexit([] { rmdir(folder); });
  return folder;
}

int EntriesIn(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) Fail("cannot list the scratch folder");
  int count = 0;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

Bytes ReadBack(int fd) {
  Bytes bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
  if (pread(fd, bytes.data(), bytes.size(), 0) !=
      static_cast<ssize_t>(bytes.size())) {
    Fail("cannot read the file back");
  }
  return bytes;
}

void CheckRecordFile(std::span<const std::uint8_t> content, const Bytes& out) {
  if (rec::MagicOf(content) != rec::Magic::kNone) {
    Fail("content that begins like a record file was rewritten");
  }
  if (out.size() < rec::kHeaderSize || rec::MagicOf(out) == rec::Magic::kNone) {
    Fail("neither the content nor a record file");
  }
  if (rec::ContentSize(out) != content.size()) Fail("wrong size in header");
  if (static_cast<std::int64_t>(out.size()) >
      rec::RoundedSize(static_cast<std::int64_t>(content.size()))) {
    Fail("record file larger than the rounded content size");
  }
  Bytes decoded;
  compress::DecodeResult r = compress::DecodeStream(
      std::span(out).subspan(rec::kHeaderSize), &decoded);
  if (r.status != compress::DecodeStatus::kOk) Fail("stream does not decode");
  if (!std::equal(decoded.begin(), decoded.end(), content.begin(),
                  content.end())) {
    Fail("record file decodes to other content");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::span<const std::uint8_t> content(data, size);
  const std::string path = std::string(Folder()) + "/file";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot create the file");
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    Fail("cannot fill the file");
  }
  // Its one line per file is of no interest here.
  FILE* out = stdout;
  stdout = std::fopen("/dev/null", "w");
  reccomp::CompRec(path.c_str(), fd, static_cast<int>(size));
  std::fclose(stdout);
  stdout = out;

  Bytes after = ReadBack(fd);
  close(fd);
  if (!std::equal(after.begin(), after.end(), content.begin(), content.end())) {
    CheckRecordFile(content, after);
  }
  if (EntriesIn(Folder()) != 1) Fail("the rewrite left a file beside");
  unlink(path.c_str());
  return 0;
}
