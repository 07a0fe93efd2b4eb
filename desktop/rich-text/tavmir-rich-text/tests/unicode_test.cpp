#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unicode/uchar.h>

#include "tavmir_base/utf8.hpp"
#include "tavmir_rich_text/text/unicode.hpp"

namespace unicode_test {

using namespace tavmir_rich_text::text;

// The white space of tavmir::utf8 is a fixed list: it is the property as ICU knows it.
TEST(Unicode, WhiteSpaceIsICUsWhiteSpaceProperty) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(tavmir::utf8::is_white_space(static_cast<char32_t>(c)), u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0)
        << std::hex << c;
  }
}

TEST(Unicode, NumericCharacters) {
  const char32_t numeric[] = {'0', '9', 0x00B2, 0x00BD, 0x0663, 0x0967, 0x2163, 0x2464, 0x3007, 0xFF15, 0x1D7CE};
  for (const char32_t c : numeric) EXPECT_TRUE(is_numeric(c)) << std::hex << static_cast<unsigned>(c);
  const char32_t other[] = {'a', '/', ':', '+', '-', 0x00B7, 0x4E09 /* a CJK ideograph "three" is a letter */, 0xFFFD};
  for (const char32_t c : other) EXPECT_FALSE(is_numeric(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, Words) {
  EXPECT_THAT(split_words("\u2003one\u00A0\u00A0two\r\nthree\xC3"), ::testing::ElementsAre("one", "two", "three\xC3"));
  EXPECT_TRUE(split_words(" \t ").empty());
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
