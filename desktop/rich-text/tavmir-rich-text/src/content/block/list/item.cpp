#include "content/nodes.hpp"

namespace tavmir_rich_text {

std::uint64_t ListItemNode::len() const { return content::children_len(content) + 2; }

ListItemNode ListItemNode::split_at(std::uint64_t offset) {
  return ListItemNode{content::split_blocks(content, offset)};
}

void ListItemNode::trim_start() { content::trim_children_start(content); }

void ListItemNode::trim_end() { content::trim_children_end(content); }

namespace content {

std::vector<ListItemNode> split_items(std::vector<ListItemNode>& items, std::uint64_t k) {
  std::uint64_t c = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::uint64_t len = items[i].len();
    if (c + len >= k) {
      std::vector<ListItemNode> second;
      second.reserve(items.size() - i);
      if (k == c) {
        // The first position inside the list, before the first item's opening boundary:
        // the whole item goes to the second list.
        second.push_back(std::move(items[i]));
        items[i].content.clear();
      } else {
        second.push_back(items[i].split_at(k - c - 1));
      }
      move_tail(items, i + 1, second);
      trim_children_end(items);
      trim_children_start(second);
      return second;
    }
    c += len;
  }
  return {};
}

}  // namespace content
}  // namespace tavmir_rich_text
