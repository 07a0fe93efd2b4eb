// The script's JSON form: blocks and inline nodes tagged by "type", every field written
// (none as null), the fields of a text node optional when read.

#include <gtest/gtest.h>

#include <string>

#include "tavmir_rich_text/rich_text.hpp"
#include "tavmir_serde/json.hpp"

namespace rich_text_test {

using namespace tavmir_rich_text;

// Leaves every formatting field unset, so those fields are written as null and print as None.
TextNode text(std::string s) {
  TextNode node;
  node.text = std::move(s);
  return node;
}

TEST(RichText, WritesTagsFirstAndNoneAsNull) {
  RichText doc;
  // A selection whose start equals its end is still a value: it is written as an object, not as
  // null.
  doc.selection = Selection{3, 3};
  doc.content.push_back(BlockNode::Paragraph{ParagraphNode{{InlineNode::Text{text("Hi")}}}});
  // A list item is a plain record rather than a tagged alternative, so its JSON holds `content`
  // but no `type`.
  ListItemNode item{{BlockNode::Quote{QuoteNode{}}}};
  doc.content.push_back(BlockNode::OrderedList{OrderedListNode{2, {item}}});
  EXPECT_EQ(tavmir_serde::to_text(doc),
            R"({"selection":{"start":3,"end":3},"content":[)"
            R"({"type":"paragraph","content":[{"type":"text","text":"Hi","bold":null,"italic":null,"code":null,"strike":null}]},)"
            R"({"type":"ordered-list","start":2,"content":[{"content":[{"type":"quote","content":[]}]}]}]})");
  // The round trip needs each null to read back as none and each tag to pick the same alternative.
  EXPECT_EQ(tavmir_serde::json_reader::from_str<RichText>(tavmir_serde::to_text(doc)), doc);
}

TEST(RichText, ReadsAbsentOptionalsAsNone) {
  auto doc = tavmir_serde::json_reader::from_str<RichText>(
      R"({"content":[{"type":"code-block","content":[{"type":"text","bold":true}]}]})");
  EXPECT_FALSE(doc.selection);
  const auto& block = std::get<BlockNode::CodeBlock>(doc.content.at(0).value).value;
  const auto& node = block.content.at(0);
  // Absent text stays none; it does not turn into an empty string.
  EXPECT_FALSE(node.text);
  EXPECT_EQ(node.bold, true);
}

TEST(RichText, RefusesUnknownTagsAndMissingContent) {
  try {
    // `content` is present here, so the unknown tag alone causes the refusal.
    tavmir_serde::json_reader::from_str<RichText>(R"({"content":[{"type":"table","content":[]}]})");
    FAIL();
  } catch (const tavmir_serde::DecodeError& e) {
    // The message lists the accepted tags in this order, so adding or renaming a block type
    // changes the expected text.
    EXPECT_NE(std::string(e.what()).find("`paragraph`, `heading`, `bullet-list`, `ordered-list`, `code-block`, `quote`"),
              std::string::npos)
        << e.what();
  }
  // Unlike `selection`, `content` may not be left out.
  EXPECT_THROW(tavmir_serde::json_reader::from_str<RichText>(R"({"selection":null})"), tavmir_serde::DecodeError);
}

TEST(RichText, DebugForm) {
  RichText doc{Selection{0, 1}, {BlockNode::Heading{HeadingNode{1, {InlineNode::Text{text("A")}}}}}};
  // Alternatives appear under their C++ names here, not their wire tags.
  EXPECT_EQ(tavmir_serde::debug_string(doc),
            R"(RichText { selection: Some(Selection { start: 0, end: 1 }), content: [Heading(HeadingNode { level: 1, )"
            R"(content: [Text(TextNode { text: Some("A"), bold: None, italic: None, code: None, strike: None })] })] })");
}

}  // namespace rich_text_test
