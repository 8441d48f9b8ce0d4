// The driver's own routines: the size line's percentage, and interrupts
// that must not leave a half-written output behind.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "builder/driver.h"
#include "gtest/gtest.h"
#include "tests/fixtures.h"

namespace builder {
namespace {

std::string SizeLine(int stored, int plain, int compac_flag) {
  verbose = 1;
  compac = compac_flag;
  ::testing::internal::CaptureStderr();
  prTotal(stored, plain);
  return ::testing::internal::GetCapturedStderr();
}

TEST(PrTotalTest, PercentageDigits) {
  struct Case {
    int stored;
    int plain;
    int compac;
    const char* line;
  };
  const Case cases[] = {
      {50, 102, 0x80, "..Total 50 [102] bytes(49.01%)\n"},
      {105, 102, 0x80, "..Total 105 [102] bytes(102.94%)\n"},
      {12, 11, 0x80, "..Total 12 [11] bytes(109.09%)\n"},
      {1, 3, 0x80, "..Total 1 [3] bytes(33.33%)\n"},
      {101, 10000, 0x80, "..Total 101 [10000] bytes(1.01%)\n"},
      {5, 5, 0x80, "..Total 5 [5] bytes(100.00%)\n"},
      {0, 0, 0x80, "..Total 0 [0] bytes\n"},  // nothing to divide by
      {11, 11, 0, "..Total 11 [11] bytes\n"},
      // stored * 100 does not fit 32 bits; the digits stay exact.
      {2147483000, 2147483647, 0x80,
       "..Total 2147483000 [2147483647] bytes(99.99%)\n"},
      {2147483647, 1000000000, 0x80,
       "..Total 2147483647 [1000000000] bytes(214.74%)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SizeLine(c.stored, c.plain, c.compac), c.line);
  }
  verbose = 0;
  ::testing::internal::CaptureStderr();
  prTotal(12, 11);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  compac = 0;
}

}  // namespace
}  // namespace builder
