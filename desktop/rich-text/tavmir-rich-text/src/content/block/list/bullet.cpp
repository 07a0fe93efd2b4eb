/*
 * Splits and trims a bullet list through its items.
 */
#include "content/nodes.hpp"

namespace tavmir_rich_text {

BulletListNode BulletListNode::split_at(std::uint64_t offset) {
  // At offset 0 every item moves out and this list ends empty.
  return BulletListNode{content::split_items(content, offset)};
}

void BulletListNode::trim_start() { content::trim_children_start(content); }

void BulletListNode::trim_end() { content::trim_children_end(content); }

}  // namespace tavmir_rich_text
