/*
 * Builds documents from nested calls that mirror their shape, so a test can state its input and
 * its expected result as single expressions. Children are passed by value and moved into their
 * parent. Documents and nodes print through one debug form, which lets a failed comparison show
 * their contents.
 */
#pragma once

// Short forms for building scripts in tests, and their debug form in failure messages.

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tavmir_rich_text/rich_text.hpp"
#include "tavmir_serde/debug.hpp"

namespace tavmir_rich_text {

// gtest finds PrintTo by argument-dependent lookup, so these must stay in the namespace of the
// types they print.
inline void PrintTo(const RichText& v, std::ostream* os) { *os << tavmir_serde::debug_string(v); }
inline void PrintTo(const BlockNode& v, std::ostream* os) { *os << tavmir_serde::debug_string(v); }
inline void PrintTo(const ListItemNode& v, std::ostream* os) { *os << tavmir_serde::debug_string(v); }
inline void PrintTo(const TextNode& v, std::ostream* os) { *os << tavmir_serde::debug_string(v); }

namespace build {

// Leaving bold out keeps it unset, which equality tells apart from false.
inline TextNode t(std::string s, std::optional<bool> bold = std::nullopt) {
  TextNode n;
  n.text = std::move(s);
  n.bold = bold;
  return n;
}

inline std::vector<InlineNode> inlines(std::vector<TextNode> nodes) {
  std::vector<InlineNode> out;
  for (auto& n : nodes) out.push_back(InlineNode::Text{std::move(n)});
  return out;
}

inline BlockNode p(std::vector<TextNode> nodes) { return BlockNode::Paragraph{ParagraphNode{inlines(std::move(nodes))}}; }
// A paragraph with no nodes needs an explicitly typed empty vector, as a bare {} fits both
// overloads; p("") instead holds one node of empty text.
inline BlockNode p(std::string s) { return p(std::vector<TextNode>{t(std::move(s))}); }
inline BlockNode h(std::uint32_t level, std::string s) {
  return BlockNode::Heading{HeadingNode{level, inlines({t(std::move(s))})}};
}
inline BlockNode code(std::vector<TextNode> nodes) { return BlockNode::CodeBlock{CodeBlockNode{std::move(nodes)}}; }
inline ListItemNode item(std::vector<BlockNode> blocks) { return ListItemNode{std::move(blocks)}; }
inline BlockNode bullet(std::vector<ListItemNode> items) { return BlockNode::BulletList{BulletListNode{std::move(items)}}; }
inline BlockNode ordered(std::uint32_t start, std::vector<ListItemNode> items) {
  return BlockNode::OrderedList{OrderedListNode{start, std::move(items)}};
}
inline BlockNode quote(std::vector<BlockNode> blocks) { return BlockNode::Quote{QuoteNode{std::move(blocks)}}; }
inline RichText doc(std::vector<BlockNode> blocks, std::optional<Selection> selection = std::nullopt) {
  return RichText{selection, std::move(blocks)};
}

}  // namespace build
}  // namespace tavmir_rich_text
