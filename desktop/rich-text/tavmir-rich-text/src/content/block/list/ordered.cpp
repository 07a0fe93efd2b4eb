#include "content/nodes.hpp"

namespace tavmir_rich_text {

// The second list starts with the same number: its items are not renumbered.
OrderedListNode OrderedListNode::split_at(std::uint64_t offset) {
  return OrderedListNode{start, content::split_items(content, offset)};
}

void OrderedListNode::trim_start() { content::trim_children_start(content); }

void OrderedListNode::trim_end() { content::trim_children_end(content); }

}  // namespace tavmir_rich_text
