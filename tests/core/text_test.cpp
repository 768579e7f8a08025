/*
 * Tests the text helpers: truncate cuts to a byte budget without leaving half a UTF-8 character,
 * fields splits at Unicode white space, normalizeTags rejoins those fields with single spaces,
 * parseInt64 parses strictly, and parseInt64Saturating clamps out-of-range values.
 */
#include "core/text.h"

#include <gtest/gtest.h>

using namespace netroster::core;

TEST(Text, TruncateDropsASplitCharacterWhole) {
  EXPECT_EQ(netroster::core::truncate("abc", 3), "abc");
  EXPECT_EQ(netroster::core::truncate("abcd", 3), "abc");
  // "é" is two bytes; a cut through it removes it.
  EXPECT_EQ(netroster::core::truncate("aé", 2), "a");
  // The limit is in bytes: 99 'x' plus a two-byte character is 101 bytes, so at 100 the character
  // goes.
  EXPECT_EQ(netroster::core::truncate(std::string(99, 'x') + "é", 100), std::string(99, 'x'));
  // Invalid bytes in a text that needs no cut stay (nothing is cut).
  EXPECT_EQ(netroster::core::truncate("a\xFF", 5), "a\xFF");
  // In a cut text every invalid run goes.
  EXPECT_EQ(netroster::core::truncate("a\xFF"
                                      "bcd",
                                      3),
            "ab");
  // Leading and trailing spaces are kept.
  EXPECT_EQ(netroster::core::truncate("  x  ", 100), "  x  ");
}

TEST(Text, FieldsSplitAtUnicodeWhiteSpace) {
  EXPECT_EQ(fields(" web\tdb\n"), (std::vector<std::string>{"web", "db"}));
  EXPECT_EQ(fields("a\xC2\xA0"
                   "b\xE3\x80\x80"
                   "c"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(fields(" \t\n").empty());
  EXPECT_EQ(normalizeTags("web   db\t"), "web db");
  // normalizeTags keeps case, duplicates and commas and only collapses white space.
  EXPECT_EQ(normalizeTags("Web web a,b"), "Web web a,b");
  EXPECT_EQ(normalizeTags("   "), "");
}

TEST(Text, Integers) {
  int64_t v;
  EXPECT_TRUE(parseInt64("007", v));
  EXPECT_EQ(v, 7);
  // INT64_MIN parses and one past INT64_MAX fails; leading spaces and a lone sign are rejected.
  EXPECT_TRUE(parseInt64("-9223372036854775808", v));
  EXPECT_FALSE(parseInt64("9223372036854775808", v));
  EXPECT_FALSE(parseInt64("abc", v));
  EXPECT_FALSE(parseInt64("", v));
  EXPECT_FALSE(parseInt64(" 1", v));
  EXPECT_FALSE(parseInt64("+", v));
  // Out-of-range input still reports success and clamps to the nearest limit.
  EXPECT_TRUE(parseInt64Saturating("123456789012345678901234567890", v));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_TRUE(parseInt64Saturating("-123456789012345678901234567890", v));
  EXPECT_EQ(v, INT64_MIN);
}
