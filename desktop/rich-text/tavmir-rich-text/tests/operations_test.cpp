// Positions in a script, and splitting, trimming, appending and the end position.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "builders.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_rich_text/text/unicode.hpp"

namespace operations_test {

using namespace tavmir_rich_text;
using namespace tavmir_rich_text::build;

// Positions run 0 before the first block, 1 to 6 around the letters of Hello, 7 between the
// blocks, 8 to 13 around World and 14 at the end.
const RichText kHelloWorld = doc({p("Hello"), p("World")});
// A second part with nothing left in it still carries the cursor at 0, unlike doc({}), whose
// selection is unset.
const RichText kEmpty = doc({}, Selection{0, 0});

TEST(RichTextPositions, Lengths) {
  EXPECT_EQ(kHelloWorld.len(), 14u);
  // A 4-byte character counts one; an empty block or item two.
  EXPECT_EQ(p("\U0001F600").len(), 3u);
  // Seven bytes of UTF-8, in characters of one, two and four bytes, but three positions.
  EXPECT_EQ(t("a\u00E9\U0001F600").len(), 3u);
  EXPECT_EQ(TextNode{}.len(), 0u);
  EXPECT_EQ(quote({}).len(), 2u);
  EXPECT_EQ(item({}).len(), 2u);
  // Each paragraph is 2 + 2 = 4, its item adds two for 6, and two items plus the list's own
  // boundaries make 14.
  EXPECT_EQ(bullet({item({p("ab")}), item({p("cd")})}).len(), 14u);
  // Text nodes have no boundaries of their own, so the unset and the empty node add nothing to 2 +
  // 2.
  EXPECT_EQ(code({t("ab"), TextNode{}, t("")}).len(), 4u);
}

// One row of the split table: the document is cut at the position, and both halves are compared
// whole, selections included.
struct SplitCase {
  const char* name;
  RichText document;
  std::uint64_t at;
  RichText first;
  RichText second;
};

TEST(RichTextSplit, Table) {
  // In the list cases, position 1 is inside the list, 2 inside its item, 3 inside the paragraph, 4
  // between a and b, and 5 after b. In the bold case, 6 is one boundary plus the five letters of
  // Hello, so the space opens the second part and is trimmed. In the code case, 8 is one boundary
  // plus seven characters; the newline before the cut goes, and so do the blank node and the
  // no-break space after it.
  const std::vector<SplitCase> cases = {
      {"inside the first word", kHelloWorld, 3, doc({p("He")}), doc({p("llo"), p("World")}, Selection{0, 0})},
      {"between the paragraphs", kHelloWorld, 7, doc({p("Hello")}), doc({p("World")}, Selection{0, 0})},
      {"after the last character", kHelloWorld, 13, kHelloWorld, kEmpty},
      {"at the end", kHelloWorld, 14, kHelloWorld, kEmpty},
      {"before everything: the whole first block moves", kHelloWorld, 0, doc({}), doc(kHelloWorld.content, Selection{0, 0})},
      {"a list cut through its item", doc({bullet({item({p("ab")}), item({p("cd")})})}), 4,
       doc({bullet({item({p("a")})})}), doc({bullet({item({p("b")}), item({p("cd")})})}, Selection{0, 0})},
      {"the first position inside a list", doc({bullet({item({p("ab")}), item({p("cd")})})}), 1,
       doc({}), doc({bullet({item({p("ab")}), item({p("cd")})})}, Selection{0, 0})},
      {"the end of an item's characters: nothing of it moves", doc({bullet({item({p("ab")}), item({p("cd")})})}), 5,
       doc({bullet({item({p("ab")})})}), doc({bullet({item({p("cd")})})}, Selection{0, 0})},
      {"a bold node in two", doc({p({t("Hello world", true)})}), 6, doc({p({t("Hello", true)})}),
       doc({p({t("world", true)})}, Selection{0, 0})},
      {"a heading keeps its level", doc({h(2, "Title")}), 3, doc({h(2, "Ti")}), doc({h(2, "tle")}, Selection{0, 0})},
      {"an ordered list keeps its start", doc({ordered(3, {item({p("ab")})})}), 4,
       doc({ordered(3, {item({p("a")})})}), doc({ordered(3, {item({p("b")})})}, Selection{0, 0})},
      {"ideographic and no-break spaces trimmed at the cut", doc({p("a\u3000\u00A0b")}), 2, doc({p("a")}),
       doc({p("b")}, Selection{0, 0})},
      {"code is trimmed too", doc({code({t("x = 1;\n"), t("  \t"), t("\u00A0y")})}), 8,
       doc({code({t("x = 1;")})}), doc({code({t("y")})}, Selection{0, 0})},
      {"blank blocks at the cut go, up to the document",
       doc({quote({p("a "), bullet({item({p("\u2003")})})}), p(" "), quote({p("\u3000"), p("b")})}), 3,
       doc({quote({p("a")})}), doc({quote({p("b")})}, Selection{0, 0})},
      {"inner blank blocks stay", doc({p("a"), p(" "), p(""), p("b c")}), 1, doc({}),
       doc({p("a"), p(" "), p(""), p("b c")}, Selection{0, 0})},
      {"a 4-byte character counts one", doc({p("a\U0001F600b")}), 3, doc({p("a\U0001F600")}), doc({p("b")}, Selection{0, 0})},
      {"marks in the second part", doc({p({t("ab"), TextNode{std::nullopt, false, true, std::nullopt, true}})}), 2,
       doc({p({t("a")})}), doc({p({t("b"), TextNode{std::nullopt, false, true, std::nullopt, true}})}, Selection{0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RichText first = c.document;
    // The expected first halves have no selection, so starting with one set proves that the split
    // clears it.
    first.selection = Selection{1, 2};
    const RichText second = first.split_at(c.at);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

TEST(RichTextSplit, PastTheEndFailsAndChangesNothing) {
  struct Case {
    RichText document;
    std::uint64_t at;
    const char* message;
  };
  // An empty document has no block to hold even position 0, so that fails too. Its set selection
  // must survive the failure, as the whole document is compared afterwards.
  const Case cases[] = {
      {kHelloWorld, 15, "Failed to split rich text at position: 15"},
      {doc({}, Selection{0, 0}), 0, "Failed to split rich text at position: 0"},
      {kHelloWorld, UINT64_MAX, "Failed to split rich text at position: 18446744073709551615"},
  };
  for (const auto& c : cases) {
    RichText document = c.document;
    try {
      document.split_at(c.at);
      ADD_FAILURE() << c.message;
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(document, c.document);
  }
}

TEST(RichTextSplit, NodesAlone) {
  TextNode node{std::string("h\u00E9llo"), true, std::nullopt, false, std::nullopt};
  // A text node counts characters from its own start: 2 cuts after é, which is byte 3. Both halves
  // keep the marks, including the explicit false.
  EXPECT_EQ(node.split_at(2), (TextNode{std::string("llo"), true, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(node.text, "h\u00E9");
  TextNode none{std::nullopt, std::nullopt, true, std::nullopt, std::nullopt};
  // Splitting a node whose text is unset must leave it unset, not turn it into an empty string.
  EXPECT_EQ(none.split_at(0), none);
  // A block's offset counts from the position just before it; an item's from inside it.
  BlockNode block = p("abc");
  // One step goes to the opening boundary and one to a, so 2 cuts before b.
  EXPECT_EQ(block.split_at(2), p("bc"));
  EXPECT_EQ(block, p("a"));
  ListItemNode it = item({p("ab"), p("cd")});
  // The first paragraph takes 4, which leaves 2 for the second: its boundary and c.
  EXPECT_EQ(it.split_at(6), item({p("d")}));
  EXPECT_EQ(it, item({p("ab"), p("c")}));
  // A position past the content moves nothing.
  ParagraphNode para{inlines({t("ab")})};
  EXPECT_TRUE(para.split_at(3).content.empty());
  EXPECT_EQ(para.content.size(), 1u);
}

TEST(RichTextAppend, CursorAtTheJunction) {
  RichText hello = doc({p("Hello")});
  hello.append(doc({p("World")}));
  // The old length is 7, and one more step enters the appended paragraph: 7 + 1 = 8.
  EXPECT_EQ(hello, doc({p("Hello"), p("World")}, Selection{8, 8}));
  // Appending nothing still sets the cursor, at the old length.
  hello.append(doc({}));
  EXPECT_EQ(hello.selection, (Selection{14, 14}));
  // Nothing is merged or trimmed; appending a document to itself doubles it.
  RichText twice = doc({p(" a ")});
  // The paragraph is 3 + 2 = 5 long, so the cursor lands at 6. Both copies keep their outer
  // spaces, which a trim would have removed.
  twice.append(twice);
  EXPECT_EQ(twice, doc({p(" a "), p(" a ")}, Selection{6, 6}));
}

TEST(RichTextAppend, EndPosition) {
  EXPECT_EQ(kHelloWorld.end_position(), 13u);
  EXPECT_EQ(doc({}).end_position(), 0u);
  // Two boundaries and no characters: the end lies between them, at 1.
  EXPECT_EQ(doc({p(std::vector<TextNode>{})}).end_position(), 1u);
  // The heading is last, so the full length 3 + 3 counts, with no step back inside it.
  EXPECT_EQ(doc({p("a"), h(1, "b")}).end_position(), 6u);
  EXPECT_EQ(doc({bullet({item({p("ab")})})}).end_position(), 8u);
}

// ---------------------------------------------------------------------------------------
// Random documents: a split at every position succeeds and keeps every character, less the
// white space at the cut.

class Generator {
 public:
  // The seed alone decides the document, so a failing seed can be run again. The numbers drawn may
  // differ between standard libraries, as the distribution's method is left to each of them.
  explicit Generator(unsigned seed) : rng_(seed) {}

  RichText document() {
    RichText d;
    const int n = pick(0, 4);
    // The 3 limits how many quotes or lists can nest above a leaf block. No blocks at all is a
    // possible outcome, which the test has to skip.
    for (int i = 0; i < n; ++i) d.content.push_back(block(3));
    return d;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::optional<bool> mark() {
    switch (pick(0, 2)) {
      case 0:
        return std::nullopt;
      case 1:
        return false;
      default:
        return true;
    }
  }

  TextNode text_node() {
    // The picks below index this array with 0 to 9, so the bound must change with the number of
    // entries. The pieces mix plain, white-space and multi-byte characters, and none holds a NUL,
    // which flatten uses as its boundary mark.
    static const char* const pieces[] = {"a", "b", " ", "\u00A0", "\u3000", "\n", "\u00E9", "\U0001F600", "\u20AC", "x y"};
    TextNode n;
    const int kind = pick(0, 9);
    // One node in ten keeps its text unset. The others get zero to four pieces, so a text that is
    // set but empty occurs as well.
    if (kind > 0) {
      n.text.emplace();
      for (int i = pick(0, 4); i > 0; --i) *n.text += pieces[pick(0, 9)];
    }
    n.bold = mark();
    n.italic = mark();
    n.code = mark();
    n.strike = mark();
    return n;
  }

  std::vector<TextNode> text_nodes() {
    std::vector<TextNode> out;
    for (int i = pick(0, 3); i > 0; --i) out.push_back(text_node());
    return out;
  }

  std::vector<ListItemNode> items(int depth) {
    std::vector<ListItemNode> out;
    for (int i = pick(0, 3); i > 0; --i) {
      ListItemNode it;
      // Going down to depth - 1 here and in quotes is what ends the recursion.
      for (int j = pick(0, 2); j > 0; --j) it.content.push_back(block(depth - 1));
      out.push_back(std::move(it));
    }
    return out;
  }

  BlockNode block(int depth) {
    // At depth 0 only the three leaf kinds can be drawn; lists and quotes need depth left for
    // their children.
    switch (pick(0, depth > 0 ? 5 : 2)) {
      case 0:
        return BlockNode::Paragraph{ParagraphNode{inlines(text_nodes())}};
      case 1:
        return BlockNode::Heading{HeadingNode{static_cast<std::uint32_t>(pick(0, 6)), inlines(text_nodes())}};
      case 2:
        return BlockNode::CodeBlock{CodeBlockNode{text_nodes()}};
      case 3:
        return BlockNode::BulletList{BulletListNode{items(depth)}};
      case 4:
        return BlockNode::OrderedList{OrderedListNode{static_cast<std::uint32_t>(pick(0, 9)), items(depth)}};
      default: {
        QuoteNode q;
        for (int i = pick(0, 3); i > 0; --i) q.content.push_back(block(depth - 1));
        return BlockNode::Quote{std::move(q)};
      }
    }
  }

  std::mt19937 rng_;
};

// The document as one flat sequence: a boundary is 0, a character its code point.
void flatten(const TextNode& n, std::u32string& out) {
  if (!n.text) return;
  for (const auto& c : text::characters(*n.text)) out += c.code_point;
}
// Declared ahead because items and blocks flatten each other.
void flatten(const BlockNode& b, std::u32string& out);
void flatten(const ListItemNode& it, std::u32string& out) {
  out += U'\0';
  for (const auto& b : it.content) flatten(b, out);
  out += U'\0';
}
void flatten(const BlockNode& b, std::u32string& out) {
  out += U'\0';
  std::visit(
      [&](const auto& v) {
        for (const auto& child : v.value.content) {
          // The branch must be chosen at compile time, since the children differ in type: inline
          // nodes hold a variant to unpack, while text nodes, items and blocks go straight to
          // their own overload.
          if constexpr (std::is_same_v<std::decay_t<decltype(child)>, InlineNode>) {
            flatten(std::get<InlineNode::Text>(child.value).value, out);
          } else {
            flatten(child, out);
          }
        }
      },
      b.value);
  out += U'\0';
}
// A document adds no boundary of its own. p("ab") alone gives 0, a, b, 0: four units, matching its
// length of 4, so an index into the result is also a position.
std::u32string flatten(const RichText& d) {
  std::u32string out;
  for (const auto& b : d.content) flatten(b, out);
  return out;
}

// Boundaries are left out of the comparison because a split changes their number: a cut inside a
// paragraph closes one block and opens another.
std::u32string characters_of(std::u32string_view flat) {
  std::u32string out;
  for (char32_t c : flat) {
    if (c != U'\0') out += c;
  }
  return out;
}

std::u32string trimmed_start(std::u32string s) {
  // Working on characters without boundaries lets the trim run across blocks, as the split does
  // when it drops blank blocks at the cut.
  std::size_t i = 0;
  while (i < s.size() && tavmir::utf8::is_white_space(s[i])) ++i;
  return s.substr(i);
}
std::u32string trimmed_end(std::u32string s) {
  while (!s.empty() && tavmir::utf8::is_white_space(s.back())) s.pop_back();
  return s;
}

TEST(RichTextSplit, EveryPositionOfRandomDocuments) {
  for (unsigned seed = 0; seed < 300; ++seed) {
    const RichText original = Generator(seed).document();
    const std::u32string flat = flatten(original);
    // Checks len() against an independent count, and the substr calls below rely on the two
    // agreeing.
    ASSERT_EQ(flat.size(), original.len());
    for (std::uint64_t at = 0; at <= original.len(); ++at) {
      // With no blocks, even position 0 makes split_at throw.
      if (original.content.empty()) break;
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", position " << at << ": "
                                      << tavmir_serde::debug_string(original));
      RichText first = original;
      const RichText second = first.split_at(at);
      // For p("a b") at 3 the units before the cut are 0, a and a space, which trim to "a"; after
      // it come b and 0, which give "b".
      const std::u32string_view before = std::u32string_view(flat).substr(0, at);
      const std::u32string_view after = std::u32string_view(flat).substr(at);
      ASSERT_EQ(characters_of(flatten(first)), trimmed_end(characters_of(before)));
      ASSERT_EQ(characters_of(flatten(second)), trimmed_start(characters_of(after)));
      ASSERT_FALSE(first.selection);
      ASSERT_EQ(second.selection, (Selection{0, 0}));
    }
  }
}

}  // namespace operations_test
