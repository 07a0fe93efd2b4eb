/*
 * Tests the ordering keys from the bare midpoint up to placing scenes in a collection. Midpoints
 * are deterministic and compared with exact texts, while finished keys end in random characters,
 * so they are checked by their order, size and alphabet or after cutting the suffix off. Keys with
 * foreign or ill-formed text are covered as well, with weaker promises where no key can fit. The
 * later tests order collections, look up neighbours, assign keys by a previous or following id,
 * and compare the log lines written when that fails.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tavmir_test_log/capture.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_store_core/sequence_keys.hpp"

namespace sequence_keys_test {

using namespace tavmir_store_core::sequence;
using std::nullopt;

struct Item {
  std::string id;
  std::string seq;
};

using Items = std::map<std::string, Item>;

// The map is sorted by id, so the order in which entries are written has no effect on a test. A
// repeated id would keep its first entry.
Items items_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
  Items items;
  for (const auto& [id, seq] : entries) items.emplace(id, Item{id, seq});
  return items;
}

// The view holds pointers to the items, so the collection it came from must still be alive here.
std::vector<std::string> ids_of(const std::vector<const Item*>& view) {
  std::vector<std::string> ids;
  for (const Item* item : view) ids.push_back(item->id);
  return ids;
}

// Null stands for "no neighbour" in the tables; it is handled apart because a string_view must not
// be built from a null pointer.
std::optional<std::string_view> opt(const char* text) {
  if (text == nullptr) return nullopt;
  return std::string_view(text);
}

// The key must be at least as long as the suffix. On a shorter one the unsigned subtraction would
// wrap and substr would return the whole key.
std::string midpoint_part(const std::string& key) { return key.substr(0, key.size() - kSuffixLength); }

TEST(Midpoint, WorkedValues) {
  struct Case {
    const char* previous;
    const char* next;
    const char* midpoint;
  };
  // With nothing before "Oab", the first characters are '!' (33) and 'O' (79), and 33 + 23 = 56 is
  // '8'. For "!xyz" the first characters are equal, so '!' is kept and the next pair, '!' and 'x'
  // (120), gives 76, 'L'. In "a}" and "b!" the first pair is one apart and the second is reversed,
  // so both lower characters stay and 'O' is added.
  const Case cases[] = {
      {nullptr, nullptr, "O"}, {"Oab", nullptr, "f"}, {nullptr, "Oab", "8"}, {"fxyz", nullptr, "r"},
      {"a", "b", "aO"},        {"a!", "b~", "aO"},    {"ab", "ac", "abO"},   {"a}", "b!", "a}O"},
      {"k", "k", "kO"},        {"b", "a", "bO"},      {nullptr, "!xyz", "!L"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(midpoint_text(opt(c.previous), opt(c.next)), c.midpoint)
        << (c.previous ? c.previous : "(none)") << " / " << (c.next ? c.next : "(none)");
  }
}

TEST(Midpoint, RepeatedlyAboveNothingGrowsOnlyAtTheTop) {
  std::string previous = "Oabc";
  std::vector<std::string> parts;
  for (int i = 0; i < 7; ++i) {
    parts.push_back(midpoint_text(previous, nullopt));
    // A fixed "abc" takes the place of the random suffix, which keeps the run repeatable.
    previous = parts.back() + "abc";
  }
  // The gap to '~' (126) halves each time: 102, 114, 120, 123, 124, 125. Then '}' and '~' are one
  // apart, so '}' is kept and 'a' (97) against the filler '~' gives 111, 'o'.
  EXPECT_THAT(parts, ::testing::ElementsAre("f", "r", "x", "{", "|", "}", "}o"));
}

TEST(KeyBetween, FormAndAlphabet) {
  for (int i = 0; i < 2000; ++i) {
    const std::string key = key_between(nullopt, nullopt);
    // One midpoint character plus the three of the suffix.
    ASSERT_EQ(key.size(), 4u);
    EXPECT_EQ(key[0], 'O');
    for (const char c : key) {
      EXPECT_GE(c, '!');
      EXPECT_LE(c, '}');
    }
  }
}

// Keys made between neighbours, again and again at random places of a growing list, keep
// the list strictly ascending; every key sorts after its lower neighbour even when the
// neighbours are out of order or equal.
TEST(KeyBetween, NewKeySortsBetweenItsNeighbours) {
  // The fixed seed repeats the places chosen, but the suffixes come from the library's own
  // generator, so the keys differ from run to run.
  std::mt19937 random(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i) {
      // `at` is a gap, not an element: 0 lies before the first key and keys.size() after the last,
      // hence the inclusive range.
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, keys.size())(random);
      const std::optional<std::string_view> previous =
          at > 0 ? std::optional<std::string_view>(keys[at - 1]) : nullopt;
      const std::optional<std::string_view> next =
          at < keys.size() ? std::optional<std::string_view>(keys[at]) : nullopt;
      std::string key = key_between(previous, next);
      if (previous) {
        ASSERT_LT(*previous, key);
      }
      if (next) {
        ASSERT_LT(key, *next) << "between " << (previous ? *previous : "(none)") << " and " << *next;
      }
      // A missing neighbour counts as one character, like its filler. The midpoint is at most the
      // longer neighbour plus one added character.
      const std::size_t longest = std::max(previous ? previous->size() : 1, next ? next->size() : 1);
      ASSERT_LE(midpoint_part(key).size(), longest + 1);
      // '~' is the filler for an open upper end. A key starting with it would leave no room at
      // that position for a later key above it.
      ASSERT_EQ(key.find('~'), std::string::npos);
      // The views `previous` and `next` point into this vector's strings. Inserting can move those
      // strings, so it has to come after the last use of the views.
      keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(at), std::move(key));
    }
  }
  // Just the lower side is checked, because the upper one cannot hold here: "a" and "a!!" give
  // "a!!O", which sorts after both.
  for (const auto& [previous, next] : std::vector<std::pair<std::string, std::string>>{
           {"k", "k"}, {"b", "a"}, {"a", "a!!"}, {"Oab", "Oab!"}}) {
    EXPECT_LT(previous, key_between(previous, next)) << previous << " / " << next;
  }
}

// Keys that did not come from here (a database may hold anything): the new key is always
// valid UTF-8, and between well-formed neighbours it still sorts strictly between them.
TEST(KeyBetween, ForeignKeysNeverGiveInvalidText) {
  struct Case {
    const char* previous;
    const char* next;
  };
  // For U+D7FE and U+E000 the plain middle is U+DBFF, a surrogate, so U+D7FF is used. Between
  // U+D7FF and U+E000 nothing is left, so U+D7FF is kept and the key grows by a character.
  const Case ordered[] = {
      {"a", "\xC3\xA9"},                        // a, é: the byte middle would be a lone 0x92
      {"\xC3\xA9", "\xC3\xAB"},                 // é, ë
      {"a b", "a c"},                           // a space is below the alphabet
      {"\xED\x9F\xBF", "\xEE\x80\x80"},         // U+D7FF, U+E000: only surrogates lie between
      {"\xED\x9F\xBE", "\xEE\x80\x80"},         // U+D7FE, U+E000
      {"\xEC\x80\x80", "\xEF\x80\x80"},         // U+C000, U+F000: the middle is a surrogate
      {"Z", "\xF0\x9F\x98\x80"},                // Z, U+1F600
      {"\xF0\x9F\x98\x80", nullptr},            // above U+1F600
      {nullptr, "\x01"},                        // below a control character
      {"~~", nullptr},
  };
  for (const Case& c : ordered) {
    const std::string key = key_between(opt(c.previous), opt(c.next));
    EXPECT_TRUE(tavmir::utf8::is_valid(key)) << key;
    if (c.previous) {
      EXPECT_LT(std::string_view(c.previous), key);
    }
    // With no previous key the lower bound is '!', which is already above "\x01", so the new key
    // starts with '!' and sorts after it.
    if (c.next && std::string_view(c.next) != "\x01") {
      EXPECT_LT(key, std::string_view(c.next));
    }
  }
  // Order is not checked for ill-formed neighbours: 0xFF is read as U+FFFD, whose bytes EF BF BD
  // sort below 0xFF, so the new key does too.
  for (const Case& c : std::vector<Case>{{"\xFF", nullptr}, {"a\x80", "b"}, {nullptr, "\xC3"}, {"\xC3", "\xFE"}}) {
    EXPECT_TRUE(tavmir::utf8::is_valid(key_between(opt(c.previous), opt(c.next))));
  }

  // Random well-formed text of any characters.
  std::mt19937 random(5);
  auto random_text = [&random] {
    std::string text;
    const int length = std::uniform_int_distribution<int>(1, 4)(random);
    for (int i = 0; i < length; ++i) {
      char32_t c = std::uniform_int_distribution<char32_t>(1, 0x10FFFF)(random);
      if (c >= 0xD800 && c <= 0xDFFF) c = 'x';
      // About a third of the characters are redrawn from ASCII. An even draw over all code points
      // would hardly ever give one, and the two texts would seldom differ in length of encoding at
      // the same place.
      if (std::uniform_int_distribution<int>(0, 2)(random) == 0) c = std::uniform_int_distribution<char32_t>(1, 0x7F)(random);
      // Encoded by hand, since the library's encoder has internal linkage and cannot be called
      // from here.
      if (c < 0x80) {
        text.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        text += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      } else if (c < 0x10000) {
        text += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (c & 0x3F))};
      } else {
        text += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
      }
    }
    return text;
  };
  for (int i = 0; i < 5000; ++i) {
    std::string a = random_text();
    std::string b = random_text();
    // Puts the pair in ascending order. std::string compares bytes as unsigned, which for UTF-8 is
    // also code point order.
    if (b < a) std::swap(a, b);
    const std::string key = key_between(a, b);
    ASSERT_TRUE(tavmir::utf8::is_valid(key));
    ASSERT_LT(a, key);
    // No room above the previous key only when the next key is the previous one followed by
    // "!" and then nothing or a character below "!".
    const bool prefix = b.compare(0, a.size(), a) == 0;
    // For "k" and "k!z" this finds 'z', and the key "k!M" plus suffix fits below. For "k" and
    // "k!!" it finds nothing, and the key lands above both.
    const std::size_t rest = prefix ? b.find_first_not_of('!', a.size()) : std::string::npos;
    // Without the cast, bytes above 127 could be negative and would wrongly count as below '!'.
    if (a != b && (!prefix || (rest != std::string::npos && static_cast<unsigned char>(b[rest]) > '!'))) {
      ASSERT_LT(key, b) << "between " << a << " and " << b;
    }
  }
}

TEST(LSeq, FirstAfterAndBetween) {
  using tavmir_store_core::sequence::LSeq;
  LSeq last = LSeq::first();
  ASSERT_EQ(last.value.size(), 4u);
  EXPECT_EQ(last.value[0], 'O');
  // A run of after() gives increasing keys, each above all before it.
  std::vector<LSeq> run;
  for (int i = 0; i < 50; ++i) {
    run.push_back(last.after());
    // after() has to leave the key it was called on equal to the one it returned, otherwise the
    // next round would start from the old place.
    EXPECT_EQ(last, run.back());
    if (i > 0) {
      EXPECT_LT(run[i - 1], run[i]);
    }
  }
  const LSeq a{"Oabc"};
  const LSeq b{"Oabd"};
  EXPECT_EQ(LSeq::midpoint(&a, nullptr), "f");
  EXPECT_EQ(LSeq::midpoint(nullptr, &a), "8");
  // The first three characters are equal and c and d are one apart, so the whole lower key is kept
  // and 'O' added.
  EXPECT_EQ(LSeq::midpoint(&a, &b), "OabcO");
  const LSeq between = LSeq::between(&a, &b);
  EXPECT_LT(a, between);
  EXPECT_LT(between, b);
}

// The collection operations on items whose `seq` is an LSeq, as scenes and sources have.
TEST(AssignLseq, ItemsWithOrderingKeys) {
  using tavmir_store_core::sequence::LSeq;
  // Here `seq` is an LSeq instead of the plain text used by Item, and the same collection
  // functions must accept both.
  struct Scene {
    std::string id;
    LSeq seq;
  };
  std::map<std::string, Scene> scenes{{"b", {"b", {"Faaa"}}}, {"a", {"a", {"Kaaa"}}}};
  const auto view = ordered_scenes(scenes);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0]->id, "b");
  // The scene after "b" by key is "a", so the new key falls between 'F' (70) and 'K' (75) and
  // starts with 'H' (72).
  const LSeq key = assign_lseq(scenes, "b", nullopt);
  EXPECT_LT(LSeq{"Faaa"}, key);
  EXPECT_LT(key, LSeq{"Kaaa"});
}

TEST(OrderedView, OrdersBySeqThenId) {
  // "Oaa" is a prefix of "Oaaa" and so comes first; b and c share a key and fall back to their
  // ids.
  const Items items = items_of({{"c", "Oaaa"}, {"a", "Obbb"}, {"b", "Oaaa"}, {"d", "!xyz"}, {"e", "Oaa"}});
  EXPECT_THAT(ids_of(ordered_scenes(items)), ::testing::ElementsAre("d", "e", "b", "c", "a"));
  EXPECT_THAT(ids_of(ordered_project_sources(items)), ::testing::ElementsAre("d", "e", "b", "c", "a"));
  // Bytes above 127 sort after every ASCII byte.
  const Items foreign = items_of({{"x", "\xC3\xA9"}, {"y", "z"}});
  EXPECT_THAT(ids_of(ordered_scenes(foreign)), ::testing::ElementsAre("y", "x"));
  EXPECT_TRUE(ordered_scenes(Items{}).empty());
}

TEST(SceneNeighbours, PreviousCurrentAndNext) {
  const Items items = items_of({{"s1", "Aaaa"}, {"s2", "Baaa"}, {"s3", "Caaa"}});
  const auto middle = scene_neighbours(items, "s2");
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->previous->id, "s1");
  EXPECT_EQ(middle->current->id, "s2");
  EXPECT_EQ(middle->next->id, "s3");
  const auto first = scene_neighbours(items, "s1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->previous, nullptr);
  EXPECT_EQ(first->next->id, "s2");
  const auto last = scene_neighbours(items, "s3");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->next, nullptr);
  // An unknown id gives no result at all, unlike a scene at either end, which gives a result with
  // a null neighbour.
  EXPECT_FALSE(scene_neighbours(items, "s4"));
}

TEST(AssignLseq, PlacesAfterThePreviousOrBeforeTheFollowingScene) {
  // With an empty collection the ids are not looked up, so unknown ones are no error and the key
  // is made with both ends open.
  EXPECT_EQ(assign_lseq(Items{}, "nothing", "here")[0], 'O');
  EXPECT_EQ(assign_lseq(Items{}, nullopt, nullopt).size(), 4u);

  const Items one = items_of({{"s", "Oxyz"}});
  EXPECT_EQ(midpoint_part(assign_lseq(one, "s", nullopt)), "f");
  EXPECT_EQ(midpoint_part(assign_lseq(one, nullopt, "s")), "8");
  // A previous id wins over a following id.
  EXPECT_EQ(midpoint_part(assign_lseq(one, "s", "s")), "f");

  const Items three = items_of({{"a", "Faaa"}, {"b", "Kaaa"}, {"c", "Taaa"}});
  // Repeated because each key gets a fresh random suffix, and the order must hold for whichever is
  // drawn.
  for (int i = 0; i < 100; ++i) {
    EXPECT_GT(assign_lseq(three, "c", nullopt), "Taaa");
    EXPECT_LT(assign_lseq(three, nullopt, "a"), "Faaa");
    const std::string after_a = assign_lseq(three, "a", nullopt);
    EXPECT_GT(after_a, "Faaa");
    EXPECT_LT(after_a, "Kaaa");
    const std::string before_c = assign_lseq(three, nullopt, "c");
    EXPECT_GT(before_c, "Kaaa");
    EXPECT_LT(before_c, "Taaa");
  }
}

// Moving a group: each later scene is placed after the one placed before it.
TEST(AssignLseq, PlacingAGroupInARow) {
  Items items = items_of({{"a", "Faaa"}, {"b", "Kaaa"}, {"x", "Zaaa"}, {"y", "Zbbb"}});
  std::optional<std::string> previous = "a";
  for (const char* moved : {"x", "y"}) {
    // The key must be stored before the next round, which looks up `previous` with its new place.
    // Here x starts with 'H', and y then falls between 'H' (72) and 'K' (75) and starts with 'I'.
    // The following id "b" has no effect, as a previous id is given.
    items.at(moved).seq = assign_lseq(items, previous, "b");
    previous = moved;
  }
  EXPECT_THAT(ids_of(ordered_scenes(items)), ::testing::ElementsAre("a", "x", "y", "b"));
}

TEST(AssignLseq, FailureLogsEveryScene) {
  const Items items = items_of({{"s1", "Baaa"}, {"s\"2", "Aaaa"}});
  {
    tavmir_test_log::Capture capture;
    try {
      // The following id exists, but the unknown previous id is the one that counts, and there is
      // no falling back.
      assign_lseq(items, "missing", "s1");
      FAIL() << "no error";
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(e.text(), "Unable to generate lseq for sequence");
    }
    // Scenes are listed in key order, so s"2 with "Aaaa" is number 0. Its quote is printed bare
    // there, while the two ids above are quoted.
    EXPECT_THAT(capture.messages(),
                ::testing::ElementsAre("Unable to generate lseq for sequence, dumping items information:",
                                       " Previous ID: Some(\"missing\")", " Following ID: Some(\"s1\")",
                                       " Items:", "  - 0: s\"2", "  - 1: s1"));
    for (const auto& line : capture.records()) {
      EXPECT_EQ(line.level, tavmir_log::Level::Warn);
      EXPECT_EQ(line.target, "tavmir_store_core::sequence");
    }
  }
  {
    tavmir_test_log::Capture capture;
    // Giving neither id is an error once the collection has scenes, though it is accepted for an
    // empty one.
    EXPECT_THROW(assign_lseq(items, nullopt, nullopt), tavmir::Error);
    EXPECT_EQ(capture.messages().at(1), " Previous ID: None");
    EXPECT_EQ(capture.messages().at(2), " Following ID: None");
  }
  {
    tavmir_test_log::Capture capture;
    EXPECT_THROW(assign_lseq(items, nullopt, "a\\b\"c"), tavmir::Error);
    // Both the backslash and the quote in the id are escaped in the log line.
    EXPECT_EQ(capture.messages().at(2), " Following ID: Some(\"a\\\\b\\\"c\")");
  }
}

}  // namespace sequence_keys_test
