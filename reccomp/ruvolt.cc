// The command line of ruvolt and its file loop.
#include "reccomp/ruvolt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "reccomp/comprec.h"

namespace reccomp {
namespace {

int usage() {
  std::printf("Usage: ruvolt [-v] [-s] file ...\n");
  std::printf("       -v:Verbose\n");
  std::printf("       -s:System Process\n");
  return kUsage;
}

// The descriptor of the file in hand; a failed close is not examined.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  ~FileDescriptor() { Reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The content size: the offset of the file's end. A file of 2 GiB or more is
// refused with EOVERFLOW, as sizes are signed 32-bit counts.
int FindSize(int fd) {
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return -1;
  if (end > std::numeric_limits<std::int32_t>::max()) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(end);
}

// A descriptor 0 to 2 left closed by whoever started us would be given to a
// file named on the command line, and the messages meant for standard output
// would then be written into that file.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open gives the lowest free descriptor, which is fd.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0) return;
  }
}

}  // namespace

int RuvoltMain(int argc, char* argv[]) {
  OpenStandardDescriptors();
  Verbose = 0;
  SysProc = 0;
  // A file-size limit then comes back from the rewrite as an error, instead
  // of ending the process with the file half written.
  std::signal(SIGXFSZ, SIG_IGN);
  // Messages to a reader that has gone (`ruvolt -v ... | head`) are lost,
  // but the files after them are still compressed.
  std::signal(SIGPIPE, SIG_IGN);

  int arg = 1;
  // Only the second character of an option counts; the first argument that
  // does not begin with a hyphen ends the options.
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    switch (argv[arg][1]) {
      case 's':
        SysProc = 1;
        break;
      case 'v':
        Verbose = 1;
        break;
      default:
        return usage();
    }
  }
  if (arg >= argc) return usage();

  FileDescriptor fd;
  for (; arg < argc; ++arg) {
    const char* path = argv[arg];
    // What earlier files reported must not die in the buffer when an
    // interrupt ends the run after a rewrite.
    std::fflush(stdout);
    fd.Reset();
    fd.Reset(open(path, O_RDWR));
    if (fd.get() < 0) {
      std::printf("%s: Can't Open (%s)\n", path, ErrorText(errno));
      continue;
    }
    const int size = FindSize(fd.get());
    if (size < 0) {
      std::printf("%s: Can't Seek (%s)\n", path, ErrorText(errno));
      continue;
    }
    CompRec(path, fd.get(), size);
  }
  return 0;
}

}  // namespace reccomp
