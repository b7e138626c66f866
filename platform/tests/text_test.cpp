/*
 * Table tests for the text helpers in fw. They cover number masks, reading a leading number with
 * Val, one-based field splitting, line-end replacement, case-blind comparison, and counting by
 * characters in UTF-8 strings. Each failure prints the row that failed.
 */
#include <gtest/gtest.h>

#include "text.h"

namespace {

TEST(NumberMasks, FormatsAsTheToolExpects) {
  // Rows worth tracing: "00.0" pads with leading zeros, so 0.5 gives 00.5. ".0##" keeps one to
  // three decimals, so 1.0 gives 1.0 and 2/3 gives 0.667. 999.999 rounds up across a group
  // boundary to 1,000.00.
  struct Case {
    double v;
    const char* mask;
    const char* want;
  } cases[] = {
      {1234.5, "#,#.00", "1,234.50"},     {0.5, "#,#.00", "0.50"},          {12.0, "#,#.000", "12.000"},
      {1234567, "#,#", "1,234,567"},      {1234567, "#,", "1,234,567"},     {10240, ",#", "10,240"},
      {102400, "#", "102400"},            {0, "#", "0"},                    {52.3, "00.0", "52.3"},
      {0.5, "00.0", "00.5"},              {1.0, "#,#.0##", "1.0"},          {1536.25, "#,#.0##", "1,536.25"},
      {2.0 / 3.0, "#,#.0##", "0.667"},    {-1234.5, "#,#.00", "-1,234.50"}, {999.999, "#,#.00", "1,000.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(fw::Format(c.v, c.mask), c.want) << c.v << " with " << c.mask;
}

TEST(Val, TakesTheLeadingNumber) {
  // Leading spaces are skipped, and a sign, digits and a point are read up to the first other
  // character, so "10.8.0" gives 10.8 and "abc", "" and "+" give 0.
  struct Case {
    const char* text;
    double want;
  } cases[] = {{"10", 10}, {"10.8.0", 10.8}, {"  42abc", 42}, {"-5", -5}, {"abc", 0}, {"", 0}, {".5x", 0.5}, {"+", 0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(fw::Val(c.text), c.want) << c.text;
}

TEST(Fields, AreOneBasedAndEmptyBeyondTheLast) {
  EXPECT_EQ(fw::NthField("a:b:c", ":", 2), "b");
  EXPECT_EQ(fw::NthField("a:b:c", ":", 3), "c");
  EXPECT_EQ(fw::NthField("a:b:c", ":", 4), "");
  EXPECT_EQ(fw::NthField("   File System:        ext4", ":        ", 2), "ext4");
  // With one space fewer the separator is not found, so there is no field 2.
  EXPECT_EQ(fw::NthField("   File System:       ext4", ":        ", 2), "");
  EXPECT_EQ(fw::CountFields("a\nb\n", "\n"), 3);
  EXPECT_EQ(fw::NthField("finderinfo[5]:    3221 => OS X", ": ", 2), "   3221 => OS X");
}

TEST(LineEndings, CrLfAndCrLfBecomeOneMark) {
  // \r, \n and \r\n each become one mark, but "\n\r" counts as two line ends.
  EXPECT_EQ(fw::ReplaceLineEndings("a\rb\nc\r\nd\n\re", "\n"), "a\nb\nc\nd\n\ne");
  EXPECT_EQ(fw::ReplaceLineEndings("Format\r", ""), "Format");
}

TEST(TextComparison, IgnoresLetterCase) {
  EXPECT_TRUE(fw::TextEquals("Disk Image", "disk image"));
  EXPECT_TRUE(fw::TextEquals("ÄRGER", "ärger"));
  EXPECT_FALSE(fw::TextEquals("ATAPI", "ATAPI "));
  EXPECT_TRUE(fw::Contains("Protocol: USB", "protocol"));
}

TEST(Characters, CountCharactersNotBytes) {
  std::string s = "Grüße aus Zürich";
  EXPECT_EQ(fw::Len(s), 16);
  EXPECT_EQ(fw::Left(s, 5), "Grüße");
  EXPECT_EQ(fw::Right(s, 6), "Zürich");
  EXPECT_EQ(fw::Mid(s, 7, 3), "aus");
  EXPECT_EQ(fw::InStr(s, "zür"), 11);
  EXPECT_EQ(fw::Chr(3), std::string(1, '\x03'));
}

}  // namespace
