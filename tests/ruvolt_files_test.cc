// Files that ruvolt must leave alone: one that another process writes
// while ruvolt compresses it, and anything that is not a regular file
// (FIFOs, devices, sockets), refused before a byte of it is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "compress/parallel.h"
#include "tests/ruvolt_fixtures.h"

namespace ruvolt_test {
namespace {

using program_run::Process;

// --- a writer racing the run -------------------------------------------------

struct RaceCase {
  const char* name;
  // Changes the file at path, whose content is former; gives the new one.
  std::function<Bytes(const std::string& path, const Bytes& former)> write;
};

Bytes Append(const std::string& path, const Bytes& former) {
  const Bytes line = Of("one line more\n");
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  EXPECT_EQ(write(fd, line.data(), line.size()),
            static_cast<ssize_t>(line.size()));
  close(fd);
  return Join({former, line});
}

// The same size, and the region changed lies where the record will never
// reach.
Bytes ChangeTheMiddle(const std::string& path, const Bytes& former) {
  const Bytes region = Of("CHANGED IN PLACE");
  const std::size_t at = former.size() * 3 / 4;
  const int fd = open(path.c_str(), O_WRONLY);
  EXPECT_EQ(pwrite(fd, region.data(), region.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(region.size()));
  close(fd);
  Bytes now = former;
  std::copy(region.begin(), region.end(),
            now.begin() + static_cast<std::ptrdiff_t>(at));
  return now;
}

// Emptied and written again with other content of the same size.
Bytes TruncateAndRefill(const std::string& path, const Bytes& former) {
  const Bytes now = Text(former.size(), 99);
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  EXPECT_EQ(write(fd, now.data(), now.size()),
            static_cast<ssize_t>(now.size()));
  close(fd);
  return now;
}

class RaceTest : public RuvoltTest,
                 public testing::WithParamInterface<RaceCase> {};

// The writer comes after ruvolt has read the file, while it is stopped at
// the start of the rewrite, or after it has written the rescue.
TEST_P(RaceTest, TheWritersContentStays) {
  const RaceCase& c = GetParam();
  // The large one is parsed on several threads, its block faulted in
  // ahead on threads that end before the rewrite is over.
  const std::size_t kLarge = compress::internal::kOneThreadBelow;
  for (const auto& [size, point] :
       {std::pair{std::size_t{50000}, "begin"},
        std::pair{std::size_t{50000}, "rescued"}, std::pair{kLarge, "begin"},
        std::pair{kLarge, "rescued"}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes, stopped at " + point);
    const Bytes former = Text(size, 4);
    Write("f", former);
    RunSetup setup;
    setup.environment = fixtures::RuvoltStopsAt(point);
    Process run(fixtures::kRuvoltHooked, dir_.string(), {"-v", "f"}, setup);
    ASSERT_TRUE(run.WaitForStop());
    const Bytes written = c.write((dir_ / "f").string(), former);
    kill(run.pid(), SIGCONT);
    const RunResult r = run.Wait();
    EXPECT_EQ(r.status, 0) << r.Describe();
    EXPECT_EQ(r.out, "f: Can't Read " + Err(EAGAIN) + "\n");
    EXPECT_EQ(Read("f"), written);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              1)
        << "no rescue left";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, RaceTest,
    testing::Values(RaceCase{"Appends", Append},
                    RaceCase{"ChangesTheMiddle", ChangeTheMiddle},
                    RaceCase{"TruncatesAndRefills", TruncateAndRefill}),
    CaseName<RaceCase>);

// --- files that are not regular ----------------------------------------------

using NotRegularTest = RuvoltTest;

// A directory and a FIFO keep the messages they always had; devices, which
// were read (and a block device written), are refused as "not supported by
// the device"; a socket cannot be opened at all.
TEST_F(NotRegularTest, RefusedBeforeAByteIsRead) {
  ASSERT_EQ(mkdir((dir_ / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/null", (dir_ / "null").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir_ / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bytes waiting in the FIFO must still be there afterwards.
  const int fifo = open((dir_ / "pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  ASSERT_EQ(write(fifo, "abc", 3), 3);

  EXPECT_EQ(
      Run({"-v", "dir", "pipe", "/dev/null", "/dev/zero", "null", "sock"}),
      "dir: Can't Open " + Err(EISDIR) + "\npipe: Can't Seek " + Err(ESPIPE) +
          "\n/dev/null: Can't Open " + Err(ENODEV) +
          "\n/dev/zero: Can't Open " + Err(ENODEV) + "\nnull: Can't Open " +
          Err(ENODEV) + "\nsock: Can't Open " + Err(ENXIO) + "\n");
  char got[4] = {};
  EXPECT_EQ(read(fifo, got, sizeof got), 3);
  EXPECT_STREQ(got, "abc");
  close(fifo);
  close(sock);
}

// A loop device over a file of text, which ruvolt would compress: the
// device is refused, and the file behind it keeps every byte.
TEST_F(NotRegularTest, ABlockDeviceIsNotTouched) {
  const Bytes text = Text(64 * 1024, 5);
  Write("backing", text);
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    GTEST_SKIP() << "no loop devices here: " << std::strerror(errno);
  }
  const int number = ioctl(control, LOOP_CTL_GET_FREE);
  close(control);
  if (number < 0) GTEST_SKIP() << "no free loop device";
  const std::string device = "/dev/loop" + std::to_string(number);
  const int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
  const int backing = open((dir_ / "backing").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(backing, 0);
  loop_config config = {};
  config.fd = static_cast<std::uint32_t>(backing);
  // Detached by itself once the last descriptor of it is closed.
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  if (loop < 0 || ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
    const int e = errno;
    if (loop >= 0) close(loop);
    close(backing);
    GTEST_SKIP() << "cannot set up " << device << ": " << std::strerror(e);
  }
  close(backing);

  EXPECT_EQ(Run({"-v", device}), device + ": Can't Open " + Err(ENODEV) + "\n");
  close(loop);
  EXPECT_EQ(Read("backing"), text);
}

}  // namespace
}  // namespace ruvolt_test
