/*
 * Compares menu items and notification actions list against list, where order and length both
 * count, and searches source specs linearly for an equal one, so an empty list contains nothing.
 */
#include "tavmir_store/equality.hpp"

#include <algorithm>

#include "tavmir_store/command.hpp"
#include "tavmir_store/model.hpp"

namespace tavmir_store {

bool list_eq(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) { return a == b; }

bool list_eq(const std::vector<NotificationAction>& a, const std::vector<NotificationAction>& b) { return a == b; }

bool contains(const std::vector<SourceSpec>& specs, const SourceSpec& spec) {
  return std::find(specs.begin(), specs.end(), spec) != specs.end();
}

}  // namespace tavmir_store
