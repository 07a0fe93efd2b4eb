/*
 * Edits a document held as a list of blocks, with positions that count one per character and one
 * per block boundary. A split hands the later blocks to a new document and trims both sides of the
 * cut, while an append copies blocks in and puts the cursor at the join. Both edits rewrite the
 * selection as well as the content.
 */
#include "tavmir_rich_text/rich_text.hpp"

#include "content/nodes.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir_rich_text {

std::uint64_t RichText::len() const { return content::children_len(content); }

RichText RichText::split_at(std::uint64_t position) {
  std::uint64_t d = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const std::uint64_t len = content[i].len();
    // A position on a border goes to the earlier block: 7 in two blocks of length 7 stops at the
    // first, whose blank remainder trim_start then drops.
    if (d + len >= position) {
      RichText rest;
      rest.selection = Selection{0, 0};
      rest.content.reserve(content.size() - i);
      rest.content.push_back(content[i].split_at(position - d));
      content::move_tail(content, i + 1, rest.content);
      selection.reset();
      trim_end();
      rest.trim_start();
      return rest;
    }
    d += len;
  }
  throw tavmir::Error::format("Failed to split rich text at position: {}", position);
}

void RichText::append(const RichText& other) {
  // The cursor goes to the first position inside the first appended block.
  const std::uint64_t at = len() + (other.content.empty() ? 0 : 1);
  if (&other == this) {
    // Inserting a vector's own range into itself would read invalidated iterators, hence the copy.
    const std::vector<BlockNode> copy = content;
    content.insert(content.end(), copy.begin(), copy.end());
  } else {
    content.insert(content.end(), other.content.begin(), other.content.end());
  }
  selection = Selection{at, at};
}

std::uint64_t RichText::end_position() const {
  if (content.empty()) return 0;
  // Inside a last paragraph, before its closing boundary; after any other last block.
  const bool paragraph = std::holds_alternative<BlockNode::Paragraph>(content.back().value);
  return len() - (paragraph ? 1 : 0);
}

void RichText::trim_start() { content::trim_children_start(content); }

void RichText::trim_end() { content::trim_children_end(content); }

}  // namespace tavmir_rich_text
