#pragma once

// The whole application state and the two operations every change passes through:
// reducing a command into patches, and applying numbered patch records strictly in
// sequence order with the inverses that undo them.
//
// Numbering rule, shared by every writer and every holder of a copy of the store: the
// patches of one change get the numbers patch_sequence + 1, + 2, ... in order; a record at
// or below the store's patch_sequence is old and skipped with a warning; a record above
// patch_sequence + 1 stops the application ("Patch sequence is not contiguous").

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "tavmir_base/error.hpp"
#include "tavmir_store/model_store.hpp"
#include "tavmir_store/store/environment.hpp"

namespace tavmir_store {
// The command envelope (tavmir_store/command.hpp), declared only: its command enum is large
// and most users of the store never name a command.
struct GenericCommand;
}  // namespace tavmir_store

namespace tavmir_store::store {

// A patch is built once and then shared, never changed: by its record, the broadcast,
// every receiver in the process and the history.
using SharedPatch = std::shared_ptr<const GenericPatch>;

// One numbered patch: the unit that is applied, broadcast and forwarded to browser views.
struct GenericPatchRecord {
  std::uint32_t sequence = 0;
  SharedPatch patch;

  // Equal numbers and equal patch contents.
  bool operator==(const GenericPatchRecord& other) const;
};
BOOST_DESCRIBE_STRUCT(GenericPatchRecord, (), (sequence, patch))

// The failure of reducing a command or applying patch records. `Error` is transparent: its
// text is the wrapped error's own. Where it leaves the store's callers, convert it with
// into_error(), which keeps the wrapped error's causes.
class PatchSequenceError : public std::exception {
 public:
  enum class Kind { NonContiguous, Error };

  static PatchSequenceError non_contiguous() { return PatchSequenceError(); }
  explicit PatchSequenceError(tavmir::Error error) : error_(std::move(error)) {}

  Kind kind() const noexcept { return error_ ? Kind::Error : Kind::NonContiguous; }
  // The wrapped error of `Error`; null for `NonContiguous`.
  const tavmir::Error* error() const noexcept { return error_ ? &*error_ : nullptr; }

  const char* what() const noexcept override;

  // The general error value: `NonContiguous` kept whole inside it, `Error` handed back as
  // the wrapped value itself, so that its chain reads as if it had been thrown directly.
  tavmir::Error into_error() const;

 private:
  PatchSequenceError() = default;
  std::optional<tavmir::Error> error_;
};

using StoreError = PatchSequenceError;

// The state tree and the number of the last patch applied to it (0 in a new store).
struct Store {
  Root root;
  std::uint32_t patch_sequence = 0;

  // The patches of `command`, in the order in which the reducers produced them, with the
  // time and new ids taken from `environment`. Never changes the store. Throws StoreError
  // (Error) with a reducer's failure; the patches of the other reducers are then discarded
  // too.
  std::vector<GenericPatch> reduce(const GenericCommand& command,
                                   const Environment& environment = Environment::system()) const;

  // Applies the records in order and returns the inverses, the one of the last record
  // applied first. A record that skips a number throws StoreError (NonContiguous); one
  // whose patch is refused (a list position out of range) throws StoreError (Error) and
  // is not applied. Either way the records before it stay applied and their inverses are
  // dropped.
  std::vector<SharedPatch> apply_patch_records(const std::vector<GenericPatchRecord>& records);

  bool operator==(const Store&) const = default;
};
BOOST_DESCRIBE_STRUCT(Store, (), (root, patch_sequence))

// Numbers `patches` on from `current`: the patch at position i gets current + 1 + i.
// Throws StoreError (Error) when the numbers would pass the largest 32-bit value.
std::vector<GenericPatchRecord> number_patches(std::uint32_t current, std::vector<GenericPatch> patches);
// The same for patches that are already shared (a history entry's), without copying them.
std::vector<GenericPatchRecord> number_patches(std::uint32_t current, const std::vector<SharedPatch>& patches);

}  // namespace tavmir_store::store

TAVMIR_SERDE_DECLARE(tavmir_store::store::GenericPatchRecord);
TAVMIR_SERDE_DECLARE(tavmir_store::store::Store);
