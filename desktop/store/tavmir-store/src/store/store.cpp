/*
 * Turns commands into patches and applies numbered patches to the state tree, collecting for them
 * the inverses that undo them. Reducing is const and leaves the store as it is; state changes only
 * when records are applied, in step with the store's patch sequence. Both the plain path and the
 * atomic one run through the same apply loop. They differ on failure: the atomic one takes back
 * what it applied and restores the starting sequence.
 */
#include "tavmir_store/store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "store/apply.hpp"
#include "store/reduce.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/define.hpp"

TAVMIR_SERDE_DEFINE_RECORD(tavmir_store::store::GenericPatchRecord, .name = "GenericPatchRecord");
TAVMIR_SERDE_DEFINE_RECORD(tavmir_store::store::Store, .name = "Store");

namespace tavmir_store::store {

namespace {

constexpr const char* kLogTarget = "tavmir_store::store";

}  // namespace

bool GenericPatchRecord::operator==(const GenericPatchRecord& other) const {
  if (sequence != other.sequence) return false;
  // Records that share one patch object, or both hold none, are equal without a deep comparison.
  if (patch == other.patch) return true;
  return patch && other.patch && *patch == *other.patch;
}

const char* PatchSequenceError::what() const noexcept {
  return error_ ? error_->what() : "Patch sequence is not contiguous";
}

// A wrapped error is handed out itself, so its own content survives; only a bare sequence error is
// converted.
tavmir::Error PatchSequenceError::into_error() const {
  if (error_) return *error_;
  return tavmir::Error::from(*this);
}

std::vector<GenericPatch> Store::reduce(const GenericCommand& command, const Environment& environment) const {
  return reduce_command(root, command, environment);
}

std::vector<SharedPatch> Store::apply_patch_records(const std::vector<GenericPatchRecord>& records) {
  std::vector<SharedPatch> inverses;
  detail::apply_records(*this, records, inverses);
  // Undoing has to run newest first, so the list is turned round and a caller can apply it front
  // to back.
  std::reverse(inverses.begin(), inverses.end());
  return inverses;
}

namespace detail {

// On a throw the records before the failing one stay applied, with their inverses already in the
// caller's list; the atomic apply relies on this to roll back.
void apply_records(Store& store, const std::vector<GenericPatchRecord>& records,
                   std::vector<SharedPatch>& inverses, bool* changed) {
  for (const auto& record : records) {
    const std::uint32_t current = store.patch_sequence;
    if (record.sequence <= current) {
      tavmir_log::warn(kLogTarget,
                       "Received patch with sequence number less than or equal to the current patch "
                       "sequence number, ignoring it. Current: {}, received: {}",
                       current, record.sequence);
      continue;
    }
    // With the store at 7, record 7 is skipped above, 8 is applied and 9 throws, since a gap would
    // mean a missed patch.
    if (record.sequence != current + 1) throw PatchSequenceError::non_contiguous();
    std::optional<GenericPatch> inverse;
    try {
      inverse = store.root.apply_generic_patch(*record.patch);
    } catch (const std::exception&) {
      // A refused patch changed nothing; its number stays free.
      throw PatchSequenceError(tavmir::Error::from_current());
    }
    if (inverse) {
      // Plain keys and map keys set values; applied twice they change nothing more. An
      // inverse equal to such a patch therefore found every value as the patch sets it. List
      // keys have inverses of other keys, so they always count as a change.
      if (changed != nullptr && !*changed && !(*inverse == *record.patch)) *changed = true;
      inverses.push_back(std::make_shared<const GenericPatch>(std::move(*inverse)));
    }
    // Advanced only after the patch applied, and also when it gave no inverse, so the next record
    // is checked against this number.
    store.patch_sequence = record.sequence;
  }
}

AtomicApply::Batch AtomicApply::apply(const std::vector<SharedPatch>& patches) {
  // The applied list grows over several calls; this marks where the present batch begins.
  const std::size_t first = applied_.size();
  Batch batch;
  try {
    batch.records = number_patches(store_.patch_sequence, patches);
    apply_records(store_, batch.records, applied_, &batch.changed);
  } catch (const std::exception&) {
    // Takes back the earlier successful batches too, not just this one.
    roll_back();
    throw;
  }
  // Newest first, this batch only: with 3 inverses held before and 2 added, it copies indexes 4
  // and 3 and stops before 2.
  batch.inverses.assign(applied_.rbegin(), applied_.rend() - static_cast<std::ptrdiff_t>(first));
  return batch;
}

void AtomicApply::roll_back() {
  try {
    for (auto it = applied_.rbegin(); it != applied_.rend(); ++it) store_.root.apply_generic_patch(**it);
  } catch (const std::exception&) {
    // The inverse of a patch that applied always applies; the state cannot be trusted now.
    tavmir::fatal_current("Failed to take back a partly applied store change");
  }
  // Emptied so that a second rollback does not apply the same inverses again.
  applied_.clear();
  store_.patch_sequence = start_;
}

}  // namespace detail

namespace {

void check_room(std::uint32_t current, std::size_t count) {
  // Subtracting keeps the check itself from wrapping: at 4294967290 there is room for 5 more
  // patches, and 6 throw.
  if (count > std::numeric_limits<std::uint32_t>::max() - current) {
    throw PatchSequenceError(tavmir::Error("Patch sequence numbers are exhausted"));
  }
}

}  // namespace

std::vector<GenericPatchRecord> number_patches(std::uint32_t current, std::vector<GenericPatch> patches) {
  check_room(current, patches.size());
  std::vector<GenericPatchRecord> records;
  records.reserve(patches.size());
  for (auto& patch : patches) {
    // Incremented before use: from 7, two patches get 8 and 9.
    records.push_back({++current, std::make_shared<const GenericPatch>(std::move(patch))});
  }
  return records;
}

std::vector<GenericPatchRecord> number_patches(std::uint32_t current, const std::vector<SharedPatch>& patches) {
  check_room(current, patches.size());
  std::vector<GenericPatchRecord> records;
  records.reserve(patches.size());
  for (const auto& patch : patches) records.push_back({++current, patch});
  return records;
}

}  // namespace tavmir_store::store
