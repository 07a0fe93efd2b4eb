#include "content/nodes.hpp"

namespace tavmir_rich_text {

// Code is cut and trimmed like a paragraph.
CodeBlockNode CodeBlockNode::split_at(std::uint64_t offset) {
  return CodeBlockNode{content::split_text_nodes(content, offset)};
}

void CodeBlockNode::trim_start() { content::trim_text_nodes_start(content); }

void CodeBlockNode::trim_end() { content::trim_text_nodes_end(content); }

}  // namespace tavmir_rich_text
