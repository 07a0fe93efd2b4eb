#pragma once

// Applying records, with what the store's writer needs beyond the public operation: the
// inverses of the records applied before a failure, and taking a whole change back.

#include <cstdint>
#include <vector>

#include "tavmir_store/store.hpp"

namespace tavmir_store::store::detail {

// Applies `records` in order, appending the inverse of each applied record to `inverses`
// (oldest first). Throws as Store::apply_patch_records; what was appended up to the failure
// stays in `inverses`. `changed` (when given) is set once a record changes its entity: a
// patch whose inverse is the patch itself set every key to the value it had.
void apply_records(Store& store, const std::vector<GenericPatchRecord>& records,
                   std::vector<SharedPatch>& inverses, bool* changed = nullptr);

// Applies the batches of one change (a command, or every entry of an undo or redo step) so
// that the change happens whole or not at all: a failure in any batch takes back every
// record applied through this object and restores patch_sequence before the error leaves.
// Nobody has seen those records, since the writer holds the state lock until it
// broadcasts, so the numbers can be given again.
class AtomicApply {
 public:
  explicit AtomicApply(Store& store) : store_(store), start_(store.patch_sequence) {}
  AtomicApply(const AtomicApply&) = delete;
  AtomicApply& operator=(const AtomicApply&) = delete;

  struct Batch {
    std::vector<GenericPatchRecord> records;
    std::vector<SharedPatch> inverses;  // newest first
    bool changed = false;               // some record changed the state
  };

  // Numbers `patches` on from the store's current patch_sequence and applies them.
  Batch apply(const std::vector<SharedPatch>& patches);

  // Takes back every record applied through this object and restores patch_sequence.
  void roll_back();

 private:

  Store& store_;
  const std::uint32_t start_;
  std::vector<SharedPatch> applied_;  // inverses of every applied record, oldest first
};

}  // namespace tavmir_store::store::detail
