#pragma once

// The comparisons that callers name: the application menu is rebuilt only when a newly built
// item list differs from the one shown, notification actions are compared the same way, and
// the local capture keeps one source to capture per source configuration. Everything else
// compares with the `==` of its declaration: by value, floats numerically (NaN unequal to
// itself, -0.0 equal to 0.0), maps whatever their order of insertion, and an absent optional
// unequal to a present empty one. A command nested in an item or an action compares as a
// whole.

#include <vector>

namespace tavmir_store {

struct MenuItem;
struct NotificationAction;
struct SourceSpec;

// Equal lengths and equal items pair by pair, stopping at the first difference.
bool list_eq(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b);
bool list_eq(const std::vector<NotificationAction>& a, const std::vector<NotificationAction>& b);

// Whether `specs` holds a source to capture equal to `spec` (same source, equal
// configuration).
bool contains(const std::vector<SourceSpec>& specs, const SourceSpec& spec);

}  // namespace tavmir_store
