/*
 * Tests UTruncString's middle cut, which counts characters rather than bytes, and checks that a
 * DeviceInfo record starts empty and holds sizes beyond 32 bits.
 */
#include "DeviceInfo.h"
#include "globals.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UTruncString, KeepsShortTextsAndCutsLongOnesInTheMiddle) {
  const std::string s81(81, 'a');
  // 82 characters are cut, since only texts shorter than n are kept; the four dots replace the
  // middle 1234.
  const std::string s82 = std::string(39, 'h') + "1234" + std::string(39, 't');
  const std::string s200 = std::string(100, 'x') + std::string(100, 'y');
  const struct {
    const char *what;
    std::string text;
    int32_t n;
    std::string expected;
  } cases[] = {
      {"81 characters, n 82", s81, 82, s81},
      {"82 characters, n 82", s82, 82, std::string(39, 'h') + "...." + std::string(39, 't')},
      {"200 characters, n 82", s200, 82, std::string(39, 'x') + "...." + std::string(39, 'y')},
      {"odd n keeps n - 1", "abcdefghijk", 11, "abc....ijk"},
      {"even n keeps n", "abcdefghijkl", 12, "abcd....ijkl"},
      {"empty text", "", 82, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each side keeps (n - 4) / 2 characters around the four dots: n 82 gives 39 per side, and n
    // 11 gives 3, so the result has 10 characters.
    EXPECT_EQ(globals::UTruncString(c.text, c.n), c.expected);
  }
}

TEST(UTruncString, CountsCharactersNotBytes) {
  // Ten two-byte characters are ten characters: shorter than 12, kept.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "\xc3\xa9";  // é
  EXPECT_EQ(globals::UTruncString(ten, 12), ten);
  // Twelve of them with n = 12 keep four whole characters at each end.
  const std::string twelve = ten + "\xc3\xa9\xc3\xa9";
  EXPECT_EQ(globals::UTruncString(twelve, 12),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9....\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST(DeviceInfoRecord, StartsEmptyAndHoldsSizesBeyond32Bits) {
  DeviceInfo d;
  EXPECT_EQ(d.Size, 0);
  EXPECT_EQ(d.Used, 0);
  EXPECT_EQ(d.Available, 0);
  EXPECT_TRUE(d.fsType.empty() && d.bsdDevice.empty() && d.bsdSlice.empty());
  d.Size = 8LL * 1024 * 1024 * 1024;  // an 8 TB volume in kilobytes
  // 8 × 1024³ = 8,589,934,592, well above INT32_MAX, which is 2,147,483,647.
  EXPECT_GT(d.Size, int64_t{INT32_MAX});
}

}  // namespace
