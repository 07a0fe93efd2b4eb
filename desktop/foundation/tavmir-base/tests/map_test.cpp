/*
 * Checks that a lookup in an ordered or hashed map gives a pointer to the stored value, or null
 * when there is none.
 */
#include "tavmir_base/map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

TEST(Lookup, FindsTheValueOrNothingInEitherKindOfMap) {
  std::map<std::string, int> ordered{{"a", 1}};
  const std::unordered_map<std::string, int> hashed{{"a", 1}};
  const std::string a = "a", b = "b";

  ASSERT_NE(tavmir::lookup(ordered, a), nullptr);
  *tavmir::lookup(ordered, a) = 2;  // a mutable map gives a mutable value
  EXPECT_EQ(ordered.at("a"), 2);
  EXPECT_EQ(tavmir::lookup(ordered, b), nullptr);

  const int* found = tavmir::lookup(hashed, &a);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, 1);
  EXPECT_EQ(tavmir::lookup(hashed, &b), nullptr);
  // A null key pointer finds nothing, as an absent key does; it is not an error.
  EXPECT_EQ(tavmir::lookup(hashed, static_cast<const std::string*>(nullptr)), nullptr);
}
