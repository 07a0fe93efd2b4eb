/*
 * Pins down which code points count as white space and how the trim functions strip them,
 * multi-byte ones included, from either end of a UTF-8 string.
 */
#include <gtest/gtest.h>

#include "tavmir_base/utf8.hpp"

namespace utf8_test {

using namespace tavmir::utf8;

TEST(Utf8, WhiteSpaceIsTheWhiteSpaceProperty) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001,
                            0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                            0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Invisible characters such as 0x200B and 0xFEFF lack the property, so they must not count.
  const char32_t other[] = {0x00, 0x08, 0x1C, 0x1F, 'a', 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD};
  for (const char32_t c : other) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Utf8, Trim) {
  EXPECT_EQ(trim("\u3000 a b\u00A0\n"), "a b");
  EXPECT_EQ(trim(" \u2029 "), "");
  // 0xFF never occurs in valid UTF-8; such a byte must come back untouched.
  EXPECT_EQ(trim("\xFF"), "\xFF");
  EXPECT_EQ(trim_start("\u00A0 a \u3000"), "a \u3000");
  EXPECT_EQ(trim_end("\u00A0 a \u3000"), "\u00A0 a");
  EXPECT_EQ(trim_end("\u2028\u3000"), "");
}

}  // namespace utf8_test
