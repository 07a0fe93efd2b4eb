#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "tavmir_rich_text/text/unicode.hpp"

namespace unicode_test {

using namespace tavmir_rich_text::text;

TEST(Unicode, WhiteSpaceIsTheWhiteSpaceProperty) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001,
                            0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                            0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  const char32_t other[] = {0x00, 0x08, 0x1C, 0x1F, 'a', 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD};
  for (const char32_t c : other) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, NumericCharacters) {
  const char32_t numeric[] = {'0', '9', 0x00B2, 0x00BD, 0x0663, 0x0967, 0x2163, 0x2464, 0x3007, 0xFF15, 0x1D7CE};
  for (const char32_t c : numeric) EXPECT_TRUE(is_numeric(c)) << std::hex << static_cast<unsigned>(c);
  const char32_t other[] = {'a', '/', ':', '+', '-', 0x00B7, 0x4E09 /* a CJK ideograph "three" is a letter */, 0xFFFD};
  for (const char32_t c : other) EXPECT_FALSE(is_numeric(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, TrimAndWords) {
  EXPECT_EQ(trim("\u3000 a b\u00A0\n"), "a b");
  EXPECT_EQ(trim(" \u2029 "), "");
  EXPECT_EQ(trim("\xFF"), "\xFF");
  EXPECT_THAT(split_words("\u2003one\u00A0\u00A0two\r\nthree\xC3"), ::testing::ElementsAre("one", "two", "three\xC3"));
  EXPECT_TRUE(split_words(" \t ").empty());
  EXPECT_EQ(trim_start("\u00A0 a \u3000"), "a \u3000");
  EXPECT_EQ(trim_end("\u00A0 a \u3000"), "\u00A0 a");
  EXPECT_EQ(trim_end("\u2028\u3000"), "");
}

TEST(Unicode, CountsAndOffsetsByCharacter) {
  // 1, 2, 3 and 4 bytes, and an ill-formed byte that counts as one.
  const std::string_view text = "a\u00E9\u20AC\U0001F600\xFFz";
  EXPECT_EQ(character_count(text), 6u);
  const std::size_t offsets[] = {0, 1, 3, 6, 10, 11, 12, 12};
  for (std::size_t k = 0; k < std::size(offsets); ++k) EXPECT_EQ(byte_offset(text, k), offsets[k]) << k;
  EXPECT_EQ(character_count(""), 0u);
}

}  // namespace unicode_test
