#pragma once

// What the node operations share: the text of an inline or code-block node, the split of a
// list of text nodes at a character offset, the split of a list of blocks or items at a
// position, and trimming at one edge of a list.

#include <cstdint>
#include <iterator>
#include <utility>
#include <variant>
#include <vector>

#include "tavmir_base/utf8.hpp"
#include "tavmir_rich_text/rich_text.hpp"
#include "tavmir_rich_text/text/unicode.hpp"

namespace tavmir_rich_text::content {

// Paragraphs and headings hold inline nodes, code blocks bare text nodes.
inline TextNode& text_of(TextNode& node) { return node; }
inline const TextNode& text_of(const TextNode& node) { return node; }
inline TextNode& text_of(InlineNode& node) { return std::get<InlineNode::Text>(node.value).value; }
inline const TextNode& text_of(const InlineNode& node) { return std::get<InlineNode::Text>(node.value).value; }

template <class N>
N wrap(TextNode&& node) {
  if constexpr (std::is_same_v<N, TextNode>) {
    return std::move(node);
  } else {
    return InlineNode{InlineNode::Text{std::move(node)}};
  }
}

template <class N>
std::uint64_t text_len(const std::vector<N>& nodes) {
  std::uint64_t n = 0;
  for (const auto& node : nodes) n += text_of(node).len();
  return n;
}

// Blocks and items count their content plus their two boundaries.
template <class C>
std::uint64_t children_len(const std::vector<C>& children) {
  std::uint64_t n = 0;
  for (const auto& child : children) n += child.len();
  return n;
}

// The nodes from `first` on, moved out; the list keeps the ones before.
template <class T>
void move_tail(std::vector<T>& from, std::size_t first, std::vector<T>& to) {
  to.insert(to.end(), std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(first)),
            std::make_move_iterator(from.end()));
  from.erase(from.begin() + static_cast<std::ptrdiff_t>(first), from.end());
}

// Splits text nodes at character offset k: the node that holds k is cut, and it and the
// later nodes stay with the list up to the cut. An offset beyond the text moves nothing.
template <class N>
std::vector<N> split_text_nodes(std::vector<N>& nodes, std::uint64_t k) {
  std::uint64_t c = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    TextNode& node = text_of(nodes[i]);
    const std::uint64_t len = node.len();
    if (c + len >= k) {
      std::vector<N> second;
      second.reserve(nodes.size() - i);
      second.push_back(wrap<N>(node.split_at(k - c)));
      move_tail(nodes, i + 1, second);
      return second;
    }
    c += len;
  }
  return {};
}

template <class N>
void trim_text_nodes_start(std::vector<N>& nodes) {
  std::size_t gone = 0;
  for (; gone < nodes.size(); ++gone) {
    TextNode& node = text_of(nodes[gone]);
    if (!node.text) continue;
    const std::string_view kept = tavmir::utf8::trim_start(*node.text);
    if (!kept.empty()) {
      node.text->erase(0, node.text->size() - kept.size());
      break;
    }
  }
  nodes.erase(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(gone));
}

template <class N>
void trim_text_nodes_end(std::vector<N>& nodes) {
  while (!nodes.empty()) {
    TextNode& node = text_of(nodes.back());
    if (node.text) {
      const std::string_view kept = tavmir::utf8::trim_end(*node.text);
      if (!kept.empty()) {
        node.text->resize(kept.size());
        return;
      }
    }
    nodes.pop_back();
  }
}

inline bool is_empty(const BlockNode& block) { return block.is_empty(); }
inline bool is_empty(const ListItemNode& item) { return item.content.empty(); }

// Trims the first (or last) child; a child left empty goes and the next one is trimmed.
template <class C>
void trim_children_start(std::vector<C>& children) {
  std::size_t gone = 0;
  for (; gone < children.size(); ++gone) {
    children[gone].trim_start();
    if (!is_empty(children[gone])) break;
  }
  children.erase(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(gone));
}

template <class C>
void trim_children_end(std::vector<C>& children) {
  while (!children.empty()) {
    children.back().trim_end();
    if (!is_empty(children.back())) return;
    children.pop_back();
  }
}

// Splits the blocks of a quote or list item at offset k from the first position inside it.
// The cut trims the edges on both sides of it.
std::vector<BlockNode> split_blocks(std::vector<BlockNode>& blocks, std::uint64_t k);

// Splits the items of a list at offset k from the first position inside the list.
std::vector<ListItemNode> split_items(std::vector<ListItemNode>& items, std::uint64_t k);

}  // namespace tavmir_rich_text::content
