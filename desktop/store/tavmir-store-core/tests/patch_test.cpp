/*
 * Checks that applying a patch to an entity gives the expected entity and the expected inverse
 * patch, and that a patch with a bad position is refused as a whole. Most cases are rows of a
 * table run through the same loop: copy the starting entity, apply, compare, then apply the
 * inverse and compare with the start. The remaining tests call the map operation directly on
 * another map type and drive the slot in which a patch is built up before it is taken out.
 */
#include "tavmir_store_core/patch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "tavmir_base/fatal.hpp"
#include "test_entity.hpp"

namespace patch_test {

using namespace test_entity;
using patch::PatchError;
using Strings = std::vector<std::string>;

Item item(std::string id, int value) { return Item{std::move(id), value}; }

// The name is fixed to "n", so two entities built here differ just in what a case sets out.
Entity entity(Items items, Strings order, std::optional<int> note = std::nullopt) {
  return Entity{"n", std::move(items), note, std::move(order)};
}

struct Case {
  const char* name;
  Entity before;
  EntityPatch patch;
  Entity after;
  // A note holding an empty optional means "clear the note", while a note left out means "leave it
  // alone", so the two compare as different patches.
  EntityPatch inverse;
};

// What applying does, and the exact inverse it yields; the inverse must also undo it.
TEST(PatchApply, KeysAndTheirInverses) {
  const Items ab{{"a", item("a", 1)}, {"b", item("b", 2)}};
  // List inserts run first to last, removals last to first. Removing {0, 2} from a b c d takes c
  // at 2, then a at 0, leaving b d; removing {2, 0} takes a first, then d at 2, leaving b c. This
  // is why the inverse can list its positions in the same order as the patch. For maps, the whole
  // map is set first, then inserts, then removals: {c} replaces a and b, a is inserted with 5 and
  // c removed, leaving a alone.
  const Case cases[] = {
      {"an empty patch changes nothing", entity(ab, {"x"}), {}, entity(ab, {"x"}), {}},
      {"a plain key set to its own value still has an inverse", entity({}, {}),
       {.name = "n"}, entity({}, {}), {.name = "n"}},
      {"a nullable key set to none keeps the old value in the inverse", entity({}, {}, 4),
       {.note = std::optional<int>()}, entity({}, {}), {.note = std::optional<int>(4)}},
      {"a nullable key set on none has an inverse that clears it", entity({}, {}),
       {.note = std::optional<int>(7)}, entity({}, {}, 7), {.note = std::optional<int>()}},
      {"an insert of a new id is undone by removing it", entity(ab, {}),
       {.items_minsert = {{"c", item("c", 3)}}},
       entity({{"a", item("a", 1)}, {"b", item("b", 2)}, {"c", item("c", 3)}}, {}),
       {.items_mremove = {"c"}}},
      {"an insert over an id puts the old record back", entity(ab, {}),
       {.items_minsert = {{"a", item("a", 9)}}},
       entity({{"a", item("a", 9)}, {"b", item("b", 2)}}, {}),
       {.items_minsert = {{"a", item("a", 1)}}}},
      {"a removal of an absent id leaves no trace", entity(ab, {}),
       {.items_mremove = {"z", "b"}}, entity({{"a", item("a", 1)}}, {}),
       {.items_minsert = {{"b", item("b", 2)}}}},
      {"insert and removal of one existing id restore the original record", entity(ab, {}),
       {.items_minsert = {{"a", item("a", 9)}}, .items_mremove = {"a"}},
       entity({{"b", item("b", 2)}}, {}), {.items_minsert = {{"a", item("a", 1)}}}},
      {"insert and removal of one new id leave nothing to undo", entity(ab, {}),
       {.items_minsert = {{"c", item("c", 3)}}, .items_mremove = {"c"}}, entity(ab, {}), {}},
      {"a whole map with inserts is undone by the old map alone", entity(ab, {}),
       {.items = Items{{"c", item("c", 3)}}, .items_minsert = {{"a", item("a", 5)}},
        .items_mremove = {"c"}},
       entity({{"a", item("a", 5)}}, {}), {.items = ab}},
      {"an insert is undone by removing its position", entity({}, {"a", "b"}),
       {.order_linsert = {{0, "x"}}}, entity({}, {"x", "a", "b"}), {.order_lremove = {0}}},
      {"inserts at one position are removed newest first", entity({}, {"x"}),
       {.order_linsert = {{0, "a"}, {0, "b"}}}, entity({}, {"b", "a", "x"}),
       {.order_lremove = {0, 0}}},
      {"removals are put back in their places", entity({}, {"a", "b", "c", "d"}),
       {.order_lremove = {0, 2}}, entity({}, {"b", "d"}),
       {.order_linsert = {{0, "a"}, {2, "c"}}}},
      {"removals listed in descending order", entity({}, {"a", "b", "c", "d"}),
       {.order_lremove = {2, 0}}, entity({}, {"b", "c"}),
       {.order_linsert = {{2, "d"}, {0, "a"}}}},
      {"appends are undone by removing their positions", entity({}, {"a"}),
       {.order_lappend = {"x", "y"}}, entity({}, {"a", "x", "y"}),
       {.order_lremove = {1, 2}}},
      {"appends followed by a whole list are undone by the list from before both",
       entity({}, {"a"}), {.order_lappend = {"x"}, .order = Strings{"q"}}, entity({}, {"q"}),
       {.order = Strings{"a"}}},
      {"removals with appends are undone by the old list", entity({}, {"a", "b"}),
       {.order_lremove = {0}, .order_lappend = {"x"}}, entity({}, {"b", "x"}),
       {.order = Strings{"a", "b"}}},
      {"an insert at the end of the list", entity({}, {"a"}),
       {.order_linsert = {{1, "x"}}}, entity({}, {"a", "x"}), {.order_lremove = {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, because the row's starting entity is needed again for the last comparison.
    Entity e = c.before;
    const EntityPatch inverse = apply(e, c.patch);
    EXPECT_EQ(e, c.after);
    EXPECT_EQ(inverse, c.inverse) << inverse;
    // Applies the inverse that was returned, not the expected one from the row.
    apply(e, inverse);
    EXPECT_EQ(e, c.before);
  }
}

// A bad position refuses the whole patch, before any key of it has been applied.
TEST(PatchApply, OutOfRangePositionsRefuseThePatch) {
  // The largest index is worth a row because a bounds check that added one to it in 32 bits would
  // wrap to 0 and let it through.
  constexpr Index huge = std::numeric_limits<Index>::max();
  struct Bad {
    EntityPatch patch;
    const char* message;
  };
  // The length in each message is the one at that step, not the starting one: inserting at 2 makes
  // the list 3 long, so 4 is then refused against 3. An insert may use the length itself as its
  // position, a removal must stay below it.
  const Bad cases[] = {
      {{.order_linsert = {{3, "x"}}},
       "Invalid patch: order_linsert index 3 is out of range for a list of 2 elements"},
      {{.order_linsert = {{2, "x"}, {4, "y"}}},
       "Invalid patch: order_linsert index 4 is out of range for a list of 3 elements"},
      {{.order_lremove = {2}},
       "Invalid patch: order_lremove index 2 is out of range for a list of 2 elements"},
      {{.order_lremove = {1, 1}},  // the second removal counts on the first one
       "Invalid patch: order_lremove index 1 is out of range for a list of 1 elements"},
      {{.order_lremove = {huge}},
       "Invalid patch: order_lremove index 4294967295 is out of range for a list of 2 elements"},
      {{.order_lremove = {5}, .order = Strings{"q"}},  // a whole list does not excuse it
       "Invalid patch: order_lremove index 5 is out of range for a list of 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EntityPatch p = c.patch;
    // These keys are valid by themselves and would change the entity, so a patch applied in part
    // shows up in the comparison with `before`.
    p.name = "changed";
    p.note = std::optional<int>(1);
    p.items_minsert = {{"c", item("c", 3)}};
    const Entity before = entity({{"a", item("a", 1)}}, {"a", "b"});
    Entity e = before;
    // Caught by hand rather than with EXPECT_THROW, since the message is compared too.
    try {
      apply(e, p);
      ADD_FAILURE() << "the patch was applied";
    } catch (const PatchError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(e, before);
  }

  // Positions that count on the operations before them are valid.
  Entity e = entity({}, {"a", "b"});
  // The list grows to a b x, then a b x y; removal 3 then takes y and removal 0 takes a, leaving b
  // x. Against the starting length of 2, both positions 3 would be out of range.
  apply(e, {.order_linsert = {{2, "x"}, {3, "y"}}, .order_lremove = {0, 3}});
  EXPECT_EQ(e.order, (Strings{"b", "x"}));
}

TEST(PatchApply, KeyedMapOfAnotherMapType) {
  using Map = std::unordered_map<std::string, int>;
  Map field{{"a", 1}, {"b", 2}};
  // Left empty, so the field is edited in place and the inverse needs no whole map either.
  const std::optional<Map> whole;
  const Map insert{{"a", 5}, {"c", 3}};
  const std::vector<std::string> remove{"b"};
  std::optional<Map> inverse_whole;
  Map inverse_insert;
  std::vector<std::string> inverse_remove;
  // The second braces hold what the patch asks for, the third the variables that receive the
  // inverse. The old values of a (overwritten) and b (removed) go to the inserts, and c, which is
  // new, goes to the removals.
  patch::apply_map(field, {whole, insert, remove}, {inverse_whole, inverse_insert, inverse_remove});
  EXPECT_EQ(field, (Map{{"a", 5}, {"c", 3}}));
  EXPECT_EQ(inverse_insert, (Map{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(inverse_remove, std::vector<std::string>{"c"});
  EXPECT_FALSE(inverse_whole);
}

// Installs a panic hook that does nothing. The destructor resets it, so this also happens when the
// test is left early.
struct QuietPanics {
  QuietPanics() { tavmir::set_panic_hook([](const tavmir::PanicInfo&) {}); }
  ~QuietPanics() { tavmir::reset_panic_hook(); }
};

TEST(PatchBuilder, SetInsertRemoveAndPush) {
  const Items current{{"a", item("a", 1)}};
  patch::PatchSlot<EntityPatch> slot;
  slot.get().name = "first";
  slot.get().name = "second";
  patch::insert_entry(slot.get().items_minsert, "c", item("c", 3));
  // A second insert under the same id replaces the first, so 4 is what remains.
  patch::insert_entry(slot.get().items_minsert, "c", item("c", 4));
  patch::remove_entry(current, slot.get().items_mremove, "z");  // not in the entity: ignored
  // Membership is tested against `current`, which these calls leave as it is. The same id can
  // therefore be recorded twice, and the expected patch lists "a" two times.
  patch::remove_entry(current, slot.get().items_mremove, "a");
  patch::remove_entry(current, slot.get().items_mremove, "a");
  patch::remove_entry(current, slot.get().items_mremove, "c");  // only in the patch: ignored

  EXPECT_FALSE(slot.pushed());
  // Taking the patch out is what marks the slot as pushed; reading it through get() before this
  // did not.
  const EntityPatch pushed = slot.take();
  EXPECT_TRUE(slot.pushed());
  EXPECT_EQ(pushed, (EntityPatch{.name = "second",
                                 .items_minsert = {{"c", item("c", 4)}},
                                 .items_mremove = {"a", "a"}}));

  QuietPanics quiet;
  // One pass for get() and one for take(), because each has to stop by itself once the patch is
  // gone.
  for (int use = 0; use < 2; ++use) {
    try {
      if (use == 0) slot.get(); else slot.take();
      ADD_FAILURE() << "a pushed builder was used";
    } catch (const tavmir::FatalStop& stop) {
      EXPECT_EQ(stop.message(), "patch is None");
    }
  }
}

}  // namespace patch_test
