// Random entities and random patches of every combination of keys: the inverse of a patch
// always gives back the entity exactly, the inverse of that inverse redoes the patch, and
// patches applied one after another are undone by their inverses in reverse order.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "test_entity.hpp"

namespace patch_property_test {

using namespace test_entity;

enum Key : unsigned {
  kName = 1u << 0,
  kItems = 1u << 1,
  kItemsInsert = 1u << 2,
  kItemsRemove = 1u << 3,
  kNote = 1u << 4,
  kOrderInsert = 1u << 5,
  kOrderRemove = 1u << 6,
  kOrderAppend = 1u << 7,
  kOrder = 1u << 8,
};
constexpr unsigned kKeyCombinations = 1u << 9;

class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}

  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
  bool coin() { return between(0, 1) == 1; }

  // Few ids, so that inserts and removals meet existing and repeated ids.
  std::string id() { return std::string(1, static_cast<char>('a' + between(0, 4))); }
  // Distinct elements, so that a wrong order never goes unseen.
  std::string element() { return "e" + std::to_string(next_element_++); }

  Items items() {
    Items out;
    for (int n = between(0, 4); n > 0; --n) {
      std::string key = id();
      out.insert_or_assign(key, Item{key, between(0, 3)});
    }
    return out;
  }

  std::vector<std::string> list(int low, int high) {
    std::vector<std::string> out;
    for (int n = between(low, high); n > 0; --n) out.push_back(element());
    return out;
  }

  Entity entity() {
    Entity e;
    e.name = "n" + std::to_string(between(0, 2));
    e.items = items();
    if (coin()) e.note = between(0, 3);
    e.order = list(0, 5);
    return e;
  }

  // A patch that uses exactly the keys in `keys`, valid for `e`. When it removes list
  // elements that `e` does not have, elements are added to `e` first.
  EntityPatch patch(unsigned keys, Entity& e) {
    EntityPatch p;
    if (keys & kName) p.name = "n" + std::to_string(between(0, 2));
    if (keys & kItems) p.items = items();
    if (keys & kItemsInsert) {
      while (p.items_minsert.empty()) p.items_minsert = items();
    }
    if (keys & kItemsRemove) {
      for (int n = between(1, 3); n > 0; --n) p.items_mremove.push_back(id());
    }
    if (keys & kNote) {
      p.note = coin() ? std::optional<int>(between(0, 3)) : std::optional<int>();
    }
    std::size_t length = e.order.size();
    if (keys & kOrderInsert) {
      for (int n = between(1, 3); n > 0; --n) {
        p.order_linsert.emplace_back(static_cast<Index>(between(0, static_cast<int>(length))),
                                     element());
        ++length;
      }
    }
    if (keys & kOrderRemove) {
      const int count = between(1, 3);
      while (length < static_cast<std::size_t>(count)) {
        e.order.push_back(element());
        ++length;
      }
      // Removals run from the last listed to the first: draw them in that order.
      p.order_lremove.resize(count);
      for (int i = count - 1; i >= 0; --i) {
        p.order_lremove[i] = static_cast<Index>(between(0, static_cast<int>(length) - 1));
        --length;
      }
    }
    if (keys & kOrderAppend) p.order_lappend = list(1, 3);
    if (keys & kOrder) p.order = list(0, 4);
    return p;
  }

 private:
  std::mt19937 engine_;
  int next_element_ = 0;
};

constexpr int kTrialsPerCombination = 40;

TEST(PatchProperty, InverseUndoesAndItsInverseRedoes) {
  Random random(20240611);
  for (unsigned keys = 0; keys < kKeyCombinations; ++keys) {
    for (int trial = 0; trial < kTrialsPerCombination; ++trial) {
      Entity before = random.entity();
      const EntityPatch p = random.patch(keys, before);
      SCOPED_TRACE(::testing::Message() << "keys " << keys << ", " << before << ", " << p);

      Entity e = before;
      const EntityPatch copy = p;
      const EntityPatch inverse = apply(e, p);
      ASSERT_EQ(p, copy) << "the patch was changed";
      const Entity after = e;

      const EntityPatch redo = apply(e, inverse);
      ASSERT_EQ(e, before) << "inverse " << inverse;
      apply(e, redo);
      ASSERT_EQ(e, after) << "redo " << redo;
    }
  }
}

TEST(PatchProperty, PatchesInSequenceUndoneInReverseOrder) {
  Random random(7);
  for (unsigned first_keys = 0; first_keys < kKeyCombinations; ++first_keys) {
    for (int trial = 0; trial < 8; ++trial) {
      const unsigned second_keys = static_cast<unsigned>(random.between(0, kKeyCombinations - 1));
      Entity before = random.entity();
      const EntityPatch first = random.patch(first_keys, before);
      Entity e = before;
      const EntityPatch first_inverse = apply(e, first);
      // The second patch must be valid for the state the first one left.
      Entity middle = e;
      const EntityPatch second = random.patch(second_keys, middle);
      if (middle != e) continue;  // it needed more list elements than there are
      SCOPED_TRACE(::testing::Message() << before << ", " << first << ", then " << second);

      const EntityPatch second_inverse = apply(e, second);
      apply(e, second_inverse);
      ASSERT_EQ(e, middle);
      apply(e, first_inverse);
      ASSERT_EQ(e, before);
    }
  }
}

// A patch with one position out of range, among any other keys, changes nothing.
TEST(PatchProperty, RefusedPatchChangesNothing) {
  Random random(99);
  for (unsigned keys = 0; keys < kKeyCombinations; ++keys) {
    if (!(keys & (kOrderInsert | kOrderRemove))) continue;
    for (int trial = 0; trial < 10; ++trial) {
      Entity before = random.entity();
      EntityPatch p = random.patch(keys, before);
      const std::size_t length = before.order.size() + p.order_linsert.size();
      if ((keys & kOrderInsert) && random.coin()) {
        auto& pair = p.order_linsert[random.between(0, static_cast<int>(p.order_linsert.size()) - 1)];
        pair.first = static_cast<Index>(length + random.between(0, 3));
      } else if (keys & kOrderRemove) {
        p.order_lremove.front() = static_cast<Index>(length + random.between(0, 3));
      } else {
        p.order_linsert.back().first = static_cast<Index>(length + random.between(0, 3));
      }
      SCOPED_TRACE(::testing::Message() << before << ", " << p);
      Entity e = before;
      EXPECT_THROW(apply(e, p), patch::PatchError);
      ASSERT_EQ(e, before);
    }
  }
}

}  // namespace patch_property_test
