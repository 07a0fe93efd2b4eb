/*
 * Cuts and trims a paragraph's inline text.
 */
#include "content/nodes.hpp"

namespace tavmir_rich_text {

ParagraphNode ParagraphNode::split_at(std::uint64_t offset) {
  // Unlike a quote's split, this leaves white space at the cut.
  return ParagraphNode{content::split_text_nodes(content, offset)};
}

void ParagraphNode::trim_start() { content::trim_text_nodes_start(content); }

void ParagraphNode::trim_end() { content::trim_text_nodes_end(content); }

}  // namespace tavmir_rich_text
