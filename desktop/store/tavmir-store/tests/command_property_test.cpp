// Random commands through the store's own reducers, against random states: what a sequence
// of them did is replayed exactly from the numbered patches it sent, and undone exactly by
// their inverses; a command that fails changes nothing.

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "arbitrary.hpp"
#include "tavmir_store/model_store.hpp"
#include "tavmir_store/store.hpp"

namespace command_property_test {

using namespace tavmir_store;
using store::GenericPatchRecord;
using store::SharedPatch;
using store::Store;
using tavmir_serde::debug_string;

GenericCommand random_command(arbitrary::Gen& g) {
  GenericCommand c;
  c.kind = arbitrary::make_boxed<CommandKind>(g);
  if (g.chance(85)) {
    constexpr std::size_t kKinds = std::variant_size_v<Scope::Variant>;
    c.scope = arbitrary::make_scope<Scope>(g, static_cast<std::size_t>(g.between(0, kKinds - 1)),
                                           std::make_index_sequence<kKinds>{});
  }
  return c;
}

TEST(CommandProperty, ReplayedAndUndoneFromTheirPatches) {
  int changing = 0;
  int failing = 0;
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    arbitrary::Gen g(seed);
    const Root start = arbitrary::make<Root>(g);
    Store store{start, 0};
    std::vector<GenericPatchRecord> sent;
    std::vector<std::vector<SharedPatch>> inverses;
    for (int n = 0; n < 40; ++n) {
      const GenericCommand command = random_command(g);
      std::vector<GenericPatch> patches;
      try {
        patches = store.reduce(command);
      } catch (const store::StoreError&) {
        ++failing;
        continue;
      }
      const Root before = store.root;
      auto records = store::number_patches(store.patch_sequence, std::move(patches));
      inverses.push_back(store.apply_patch_records(records));
      changing += store.root != before;
      sent.insert(sent.end(), records.begin(), records.end());
    }

    Store replay{start, 0};
    replay.apply_patch_records(sent);
    ASSERT_EQ(replay, store) << "seed " << seed;

    for (auto step = inverses.rbegin(); step != inverses.rend(); ++step) {
      store.apply_patch_records(store::number_patches(store.patch_sequence, *step));
    }
    ASSERT_EQ(store.root, start) << "seed " << seed;
  }
  // The random commands reach the arms and the failures both.
  EXPECT_GT(changing, 300);
  EXPECT_GT(failing, 10);
}

}  // namespace command_property_test
