#include <type_traits>

#include "content/nodes.hpp"

namespace tavmir_rich_text {

namespace {

// The whole record, taken out of `node`, which is left with the same level or start and no
// content.
template <class R>
R take_whole(R& node) {
  auto content = std::move(node.content);
  node.content.clear();
  R whole = node;
  whole.content = std::move(content);
  return whole;
}

}  // namespace

std::uint64_t BlockNode::len() const {
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        using R = std::decay_t<decltype(v.value)>;
        if constexpr (std::is_same_v<R, ParagraphNode> || std::is_same_v<R, HeadingNode> ||
                      std::is_same_v<R, CodeBlockNode>) {
          return content::text_len(v.value.content) + 2;
        } else {
          return content::children_len(v.value.content) + 2;
        }
      },
      value);
}

BlockNode BlockNode::split_at(std::uint64_t offset) {
  return std::visit(
      [offset](auto& v) -> BlockNode {
        using V = std::decay_t<decltype(v)>;
        // Offset 0 is the position just before the block, which has no place inside its
        // content: the whole block goes to the second part.
        if (offset == 0) return V{take_whole(v.value)};
        return V{v.value.split_at(offset - 1)};
      },
      value);
}

void BlockNode::trim_start() {
  std::visit([](auto& v) { v.value.trim_start(); }, value);
}

void BlockNode::trim_end() {
  std::visit([](auto& v) { v.value.trim_end(); }, value);
}

bool BlockNode::is_empty() const {
  return std::visit([](const auto& v) { return v.value.content.empty(); }, value);
}

namespace content {

std::vector<BlockNode> split_blocks(std::vector<BlockNode>& blocks, std::uint64_t k) {
  std::uint64_t c = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uint64_t len = blocks[i].len();
    if (c + len >= k) {
      std::vector<BlockNode> second;
      second.reserve(blocks.size() - i);
      second.push_back(blocks[i].split_at(k - c));
      move_tail(blocks, i + 1, second);
      trim_children_end(blocks);
      trim_children_start(second);
      return second;
    }
    c += len;
  }
  return {};
}

}  // namespace content
}  // namespace tavmir_rich_text
