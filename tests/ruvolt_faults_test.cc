// ruvolt when the rewrite cannot be done: files too large for a block, files
// sealed against writing, shrinking or growing, a file-size limit and a disk
// that fills. Each file is left as it was or as a complete record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/program_run.h"
#include "tests/ruvolt_fixtures.h"

namespace ruvolt_test {
namespace {

namespace fs = std::filesystem;
using ruvolt_test::PrintTo;

// What a descriptor's file holds, read from its start.
std::string Contents(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// --- files too large ---------------------------------------------------------

struct TooLargeCase {
  const char* name;
  off_t size;  // of a sparse file: costs no disk
  std::string out;
};

class TooLargeTest : public RuvoltTest,
                     public testing::WithParamInterface<TooLargeCase> {};

TEST_P(TooLargeTest, RefusedBeforeReading) {
  const TooLargeCase& c = GetParam();
  const fs::path path = dir_ / "big";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, c.size), 0) << std::strerror(errno);
  close(fd);
  EXPECT_EQ(Run({"-v", "big"}), c.out);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, c.size);
  EXPECT_EQ(st.st_blocks, 0) << "something was written into the file";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TooLargeTest,
    testing::Values(
        // A size that a signed 32-bit count cannot hold.
        TooLargeCase{"TwoGiB", off_t{1} << 31,
                     "big: Can't Seek " + Err(EOVERFLOW) + "\n"},
        TooLargeCase{"LargestCount", (off_t{1} << 31) - 1, "big: No Memory\n"},
        // Its block of twice the rounded size, 2^31 bytes, is too large.
        TooLargeCase{"OneOverTheLimit", (off_t{1} << 30) - 7,
                     "big: No Memory\n"}),
    CaseName<TooLargeCase>);

// The largest content that a block can hold, when the system will not give
// the block: refused before anything is read. (The address sanitizer needs
// far more address space than any limit that would show this.)
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(RuvoltTest, BlockNotGivenIsNoMemory) {
  if (!program_run::AddressSpaceLimitHolds()) {
    GTEST_SKIP() << "an address-space limit does not hold here (as under a "
                    "user-mode emulator), so the block is always given";
  }
  const fs::path path = dir_ / "big";
  const off_t size = (off_t{1} << 30) - 8;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0) << std::strerror(errno);
  close(fd);
  EXPECT_EQ(Run({"-v", "big"}, {.address_space = rlim_t{1} << 30}),
            "big: No Memory\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(st.st_blocks, 0) << "something was written into the file";
}
#endif

// --- files that refuse the rewrite -----------------------------------------

// A sealed memory file, named to ruvolt through this process's descriptor
// table: write seals refuse the write, shrink seals the truncation, grow
// seals the reservation of a longer file.
struct SealedCase {
  const char* name;
  unsigned seals;
  Bytes content;
  std::string message;  // behind "<path>: "
  After after;
};

class SealedFileTest : public RuvoltTest,
                       public testing::WithParamInterface<SealedCase> {};

TEST_P(SealedFileTest, KeepsItsFormerContent) {
  const SealedCase& c = GetParam();
  const int fd = memfd_create("record", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, c.content.data(), c.content.size()),
            static_cast<ssize_t>(c.content.size()));
  ASSERT_EQ(fcntl(fd, F_ADD_SEALS, static_cast<int>(c.seals)), 0)
      << std::strerror(errno);
  SetOldTime(fd);
  const std::string path =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  EXPECT_EQ(Run({"-v", path}), path + ": " + c.message);
  const std::string after = Contents(fd);
  struct stat st = {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(Leaves(c.after, Bytes(after.begin(), after.end()), c.content,
                     st.st_mtim));
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Seals, SealedFileTest,
    testing::Values(
        SealedCase{"WriteRefused", F_SEAL_WRITE, Text(4096),
                   "Can't Write Rec " + Err(EPERM) + "\n", After::kFormer},
        // The longer file is reserved, then the write is refused: the
        // former length has to come back too.
        SealedCase{"WriteRefusedAfterGrowth", F_SEAL_WRITE, kSeventeen,
                   "Can't Write Rec " + Err(EPERM) + "\n", After::kFormer},
        // Reserving the longer file fails before any write.
        SealedCase{"GrowthRefused", F_SEAL_GROW, kSeventeen,
                   "Can't Write Rec " + Err(EPERM) + "\n", After::kUntouched},
        // The record is written in full before the truncation fails; the
        // former bytes have to be put back.
        SealedCase{"TruncationRefused", F_SEAL_SHRINK, Text(4096),
                   "Can't Truncate Rec " + Err(EPERM) + "\n", After::kFormer}),
    CaseName<SealedCase>);

// --- a file-size limit -----------------------------------------------------

struct SizeLimitCase {
  const char* name;
  Bytes content;
  rlim_t limit;
  std::string out;
  After after;
};

class SizeLimitTest : public RuvoltTest,
                      public testing::WithParamInterface<SizeLimitCase> {};

// The limit is set in the child with SIGXFSZ at its default: a ruvolt that
// did not ignore it would be killed (and Run would see that).
TEST_P(SizeLimitTest, FailsCleanly) {
  const SizeLimitCase& c = GetParam();
  Write("f", c.content);
  EXPECT_EQ(Run({"f"}, {.file_size = c.limit}), c.out);
  EXPECT_TRUE(Left("f", c.after, c.content));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SizeLimitTest,
    testing::Values(
        // 17 bytes would grow to 21. (Some file systems stamp the file even
        // when the reservation fails, so the time is not checked.)
        SizeLimitCase{"GrowthBeyondTheLimit", kSeventeen, 20,
                      "f: Can't Write Rec " + Err(EFBIG) + "\n",
                      After::kFormer},
        SizeLimitCase{"GrowthToTheLimit", kSeventeen, 21, "", After::kRecord},
        // The write stops at the limit, far inside the former length.
        SizeLimitCase{"WriteCutByTheLimit", Text(65536), 1000,
                      "f: Can't Write Rec " + Err(EFBIG) + "\n",
                      After::kFormer},
        // The record ends below the limit: a file longer than the limit can
        // still be rewritten.
        SizeLimitCase{"RecordBelowTheLimit", Text(65536), 40000, "",
                      After::kRecord}),
    CaseName<SizeLimitCase>);

// --- a disk that fills -----------------------------------------------------

// A tmpfs of 16 pages mounted inside the scratch directory. Needs root; where
// a plain mount is refused it is tried in a private mount namespace.
class SmallDiskTest : public RuvoltTest {
 protected:
  static constexpr int kPage = 4096;
  static constexpr int kPages = 16;

  void SetUp() override {
    RuvoltTest::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    disk_ = dir_ / "disk";
    ASSERT_EQ(mkdir(disk_.c_str(), 0755), 0);
    const std::string options = "size=" + std::to_string(kPages * kPage);
    mounted_ = mount("tmpfs", disk_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_ && unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      mounted_ =
          mount("tmpfs", disk_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    if (!mounted_) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    RuvoltTest::TearDown();
  }

  // Fills the disk with a filler file, then frees `pages` pages of it.
  void LeaveFree(int pages) {
    const fs::path filler = disk_ / "filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const Bytes page(kPage, 0x55);
    off_t full = 0;
    while (write(fd, page.data(), page.size()) == kPage) full += kPage;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_GE(full, pages * kPage);
    ASSERT_EQ(ftruncate(fd, full - pages * kPage), 0);
    close(fd);
    struct statvfs vfs;
    ASSERT_EQ(statvfs(disk_.c_str(), &vfs), 0);
    ASSERT_EQ(vfs.f_bsize, static_cast<unsigned long>(kPage));
    ASSERT_EQ(vfs.f_bavail, static_cast<fsblkcnt_t>(pages));
  }

  fs::path disk_;
  bool mounted_ = false;
};

struct SmallDiskCase {
  const char* name;
  off_t hole;  // bytes of hole at the start of the file
  Bytes data;  // written behind the hole
  int free_pages;
  std::string out;
  After after;
};

class SmallDiskCases : public SmallDiskTest,
                       public testing::WithParamInterface<SmallDiskCase> {};

TEST_P(SmallDiskCases, FileIsFormerOrComplete) {
  const SmallDiskCase& c = GetParam();
  const fs::path path = disk_ / "f";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, c.data.data(), c.data.size(), c.hole),
            static_cast<ssize_t>(c.data.size()));
  close(fd);
  const Bytes former =
      Join({Bytes(static_cast<std::size_t>(c.hole), 0), c.data});
  ASSERT_NO_FATAL_FAILURE(LeaveFree(c.free_pages));

  EXPECT_EQ(Run({"disk/f"}), c.out);
  EXPECT_TRUE(Left("disk/f", c.after, former));
}

// A hole of ten pages ahead of four pages of random bytes: the record, about
// five pages long, needs new pages where the hole was.
INSTANTIATE_TEST_SUITE_P(
    Disk, SmallDiskCases,
    testing::Values(
        SmallDiskCase{"FillsDuringTheWrite", 10 * 4096, Random(16384, 2), 1,
                      "disk/f: Can't Write Rec " + Err(ENOSPC) + "\n",
                      After::kFormer},
        SmallDiskCase{"FullBeforeTheWrite", 10 * 4096, Random(16384, 2), 0,
                      "disk/f: Can't Write Rec " + Err(ENOSPC) + "\n",
                      After::kFormer},
        // Overwriting pages the file owns needs no room.
        SmallDiskCase{"FullDiskDenseFile", 0, Text(16384), 0, "",
                      After::kRecord}),
    CaseName<SmallDiskCase>);

}  // namespace
}  // namespace ruvolt_test
