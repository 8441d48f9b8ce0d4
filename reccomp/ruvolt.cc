// The command line of ruvolt and its file loop.
#include "reccomp/ruvolt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "format/inplace.h"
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

// Opens path for its rewrite, or prints why not and gives -1. Only a
// regular file is taken, and nothing is read or written before that is
// known: a device is refused by its name before any open (opening one can
// act on it: a tape rewinds when closed), and the open itself cannot block
// (a FIFO without a writer). A FIFO keeps the message that the seek to its
// end gave before; a device or whatever else is not a regular file is "not
// supported by the device" (ENODEV). A file whose earlier rewrite was
// interrupted is left to btfdump recover, which needs it as it is.
int OpenForRewrite(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    std::printf("%s: Can't Open (%s)\n", path, ErrorText(ENODEV));
    return -1;
  }
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::printf("%s: Can't Open (%s)\n", path, ErrorText(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  const char* refused = nullptr;
  int errnum = 0;
  if (S_ISFIFO(st.st_mode)) {
    refused = "Can't Seek";
    errnum = ESPIPE;
  } else if (!S_ISREG(st.st_mode)) {
    refused = "Can't Open";
    errnum = ENODEV;
  } else if (format::inplace::HasRescue(path)) {
    refused = "Can't Open";
    errnum = EEXIST;
  }
  if (refused != nullptr) {
    std::printf("%s: %s (%s)\n", path, refused, ErrorText(errnum));
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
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
    fd.Reset(OpenForRewrite(path));
    if (fd.get() < 0) continue;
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
