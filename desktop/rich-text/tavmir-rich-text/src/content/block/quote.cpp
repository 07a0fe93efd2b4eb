/*
 * Cuts and trims a quote by its blocks.
 */
#include "content/nodes.hpp"

namespace tavmir_rich_text {

// An offset between two blocks selects the earlier one.
QuoteNode QuoteNode::split_at(std::uint64_t offset) { return QuoteNode{content::split_blocks(content, offset)}; }

void QuoteNode::trim_start() { content::trim_children_start(content); }

void QuoteNode::trim_end() { content::trim_children_end(content); }

}  // namespace tavmir_rich_text
