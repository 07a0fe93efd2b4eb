/*
 * Measures and cuts a node's text in characters, not bytes.
 */
#include "content/nodes.hpp"

namespace tavmir_rich_text {

std::uint64_t TextNode::len() const { return text ? text::character_count(*text) : 0; }

TextNode TextNode::split_at(std::uint64_t offset) {
  TextNode rest{std::nullopt, bold, italic, code, strike};
  if (text) {
    const std::size_t at = text::byte_offset(*text, static_cast<std::size_t>(offset));
    // The tail must be copied out before resize discards those bytes.
    rest.text = text->substr(at);
    text->resize(at);
  }
  return rest;
}

}  // namespace tavmir_rich_text
