#include "content/nodes.hpp"

namespace tavmir_rich_text {

// The second part keeps the level.
HeadingNode HeadingNode::split_at(std::uint64_t offset) {
  return HeadingNode{level, content::split_text_nodes(content, offset)};
}

void HeadingNode::trim_start() { content::trim_text_nodes_start(content); }

void HeadingNode::trim_end() { content::trim_text_nodes_end(content); }

}  // namespace tavmir_rich_text
