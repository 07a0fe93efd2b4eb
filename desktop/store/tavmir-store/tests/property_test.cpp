// Random state trees and random patches of every kind, made from the model's description so
// that a field added to the schema is covered too. A patch that reaches its entity and is
// undone by its inverse gives back the state exactly, and the inverse of that inverse redoes
// it; two patches in a row are undone by their inverses in reverse order. A patch that
// reaches nothing, or that a list position out of range refuses, changes nothing.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

#include "arbitrary.hpp"
#include "tavmir_store/model_store.hpp"

// The one instance of random commands in this test binary (see arbitrary.hpp): a random
// state holds commands in its notification actions, so this source pays for them anyway.
template tavmir_store::CommandKind arbitrary::make_boxed_at<tavmir_store::CommandKind>(arbitrary::Gen&, std::size_t);

namespace property_test {

using namespace tavmir_store;
using tavmir_serde::debug_string;
using tavmir_store_core::patch::PatchError;

constexpr std::size_t kKinds = entity_kind_names.size();

// A patch of the given kind, mostly under its own scope (with ids that the small id range
// makes likely to exist), sometimes under any scope.
GenericPatch random_generic_patch(arbitrary::Gen& g, std::size_t kind) {
  constexpr auto all = std::make_index_sequence<kKinds>{};
  const std::size_t scope_kind = g.chance(75) ? kind : static_cast<std::size_t>(g.between(0, kKinds - 1));
  return GenericPatch{arbitrary::make_patch_kind<PatchKind>(g, kind, all),
                      arbitrary::make_scope<Scope>(g, scope_kind, all)};
}

enum class Outcome { applied, unreached, refused };

// Applies the patch to `state`, which equals `before`; on refusal or when nothing is reached,
// checks that nothing changed. (The caller holds a copy of the state already: a state tree is
// large, and copying it once more for every patch was most of these tests' time.)
Outcome apply(Root& state, const GenericPatch& patch, std::optional<GenericPatch>& inverse, const Root& before) {
  try {
    inverse = state.apply_generic_patch(patch);
  } catch (const PatchError&) {
    EXPECT_EQ(state, before) << "a refused patch changed the state: " << debug_string(patch);
    return Outcome::refused;
  }
  if (!inverse) {
    EXPECT_EQ(state, before) << "a patch that reached nothing changed the state: " << debug_string(patch);
    return Outcome::unreached;
  }
  EXPECT_EQ(inverse->scope, patch.scope);
  EXPECT_EQ(entity_kind(inverse->kind), entity_kind(patch.kind));
  return Outcome::applied;
}

TEST(PatchProperty, AnInverseRestoresTheStateExactlyAndItsInverseRedoes) {
  std::array<int, kKinds> applied{};
  int refused = 0;
  for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
    arbitrary::Gen g(seed);
    const Root original = arbitrary::make<Root>(g);
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      const GenericPatch patch = random_generic_patch(g, kind);
      Root state = original;
      std::optional<GenericPatch> inverse;
      const Outcome outcome = apply(state, patch, inverse, original);
      refused += outcome == Outcome::refused;
      if (outcome != Outcome::applied) continue;
      ++applied[kind];
      const Root patched = state;
      const auto redo = state.apply_generic_patch(*inverse);
      ASSERT_TRUE(redo);
      ASSERT_EQ(state, original) << "seed " << seed << ": " << debug_string(patch) << "\ninverse "
                                 << debug_string(*inverse);
      ASSERT_TRUE(state.apply_generic_patch(*redo));
      ASSERT_EQ(state, patched) << "seed " << seed << ": " << debug_string(patch) << "\nredo " << debug_string(*redo);
    }
  }
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    EXPECT_GE(applied[kind], 150) << entity_kind_names[kind] << " patches rarely reached their entity";
  }
  EXPECT_GT(refused, 0);
}

TEST(PatchProperty, TwoPatchesInARowAreUndoneInReverseOrder) {
  int pairs = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    arbitrary::Gen g(seed);
    const Root original = arbitrary::make<Root>(g);
    for (int round = 0; round < 10; ++round) {
      // Often the same kind twice, so that both patches meet in one entity.
      const auto first_kind = static_cast<std::size_t>(g.between(0, kKinds - 1));
      const auto second_kind = g.chance(50) ? first_kind : static_cast<std::size_t>(g.between(0, kKinds - 1));
      const GenericPatch first = random_generic_patch(g, first_kind);
      const GenericPatch second = random_generic_patch(g, second_kind);
      Root state = original;
      std::optional<GenericPatch> first_inverse, second_inverse;
      if (apply(state, first, first_inverse, original) != Outcome::applied) continue;
      const Root middle = state;
      if (apply(state, second, second_inverse, middle) != Outcome::applied) continue;
      ++pairs;
      ASSERT_TRUE(state.apply_generic_patch(*second_inverse));
      ASSERT_EQ(state, middle) << "seed " << seed << ": " << debug_string(second);
      ASSERT_TRUE(state.apply_generic_patch(*first_inverse));
      ASSERT_EQ(state, original) << "seed " << seed << ": " << debug_string(first) << "\nthen " << debug_string(second);
    }
  }
  EXPECT_GT(pairs, 500);
}

}  // namespace property_test
