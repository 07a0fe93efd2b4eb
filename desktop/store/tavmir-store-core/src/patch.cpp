/*
 * Raises the failures of the patch templates: list positions or lengths out of range throw
 * PatchError, which callers can catch, while using a pushed builder goes to tavmir::fatal.
 */
#include "tavmir_store_core/patch.hpp"

#include <fmt/format.h>

#include "tavmir_base/fatal.hpp"

namespace tavmir_store_core::patch {

void throw_index_out_of_range(std::string_view field, std::string_view suffix, std::size_t index,
                              std::size_t length) {
  // Field and suffix are joined without a separator: `items` and `_linsert` give `items_linsert`.
  throw PatchError(fmt::format("Invalid patch: {}{} index {} is out of range for a list of {} elements",
                               field, suffix, index, length));
}

void throw_list_too_long(std::string_view field) {
  throw PatchError(fmt::format("Invalid patch: {} would grow beyond the largest list index", field));
}

void fail_patch_is_none() { tavmir::fatal("patch is None"); }

}  // namespace tavmir_store_core::patch
