// The script's wire form on every path: JSON text (the script column), the buffered tree
// (commands, records read in one pass) and the JSON value (store snapshots); the writers,
// the round trip, and structural equality.

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "builders.hpp"
#include "tavmir_serde/json.hpp"

namespace readers_test {

using namespace tavmir_rich_text;
using namespace tavmir_rich_text::build;
namespace serde = tavmir_serde;

// The values are separate bits so that a case can name several paths in one mask. kAll is such a
// mask and not a path to read by.
enum Path { kText = 1, kContent = 2, kValue = 4, kAll = 7 };

template <class T>
T read(Path path, std::string_view json) {
  // All three paths start from the same JSON text: decoded directly, through the buffered tree, or
  // through a JSON value that is moved into the reader. One literal can therefore serve as the
  // input for each of them.
  switch (path) {
    case kText:
      return serde::json_reader::from_str<T>(json);
    case kContent:
      return serde::from_content<T>(serde::json_reader::parse_content(json));
    default: {
      nlohmann::json v;
      serde::json_reader::parse_value(json, v);
      return serde::from_value<T>(std::move(v));
    }
  }
}

// The error of a read, without the position that text adds; "" when it succeeds.
template <class T>
std::string error_of(Path path, std::string_view json) {
  try {
    read<T>(path, json);
    return "";
  } catch (const serde::DecodeError& e) {
    // Static, so that the pattern is compiled once for each T. The closing anchor limits the
    // removal to a position at the very end of the message. Other exception types are not caught
    // and fail the test.
    static const std::regex position(" at line [0-9]+ column [0-9]+$");
    return std::regex_replace(std::string(e.what()), position, "");
  }
}

const char* name(Path path) { return path == kText ? "text" : path == kContent ? "buffered" : "value"; }

// A row applies to all three paths unless its mask narrows it, which is how rows whose outcome is
// not the same everywhere are kept in one table.
struct Refusal {
  const char* json;
  const char* error;
  int paths = kAll;
};

// The names stand in the order in which the message lists them, so a reordering there fails the
// test.
const std::string kBlocks = "`paragraph`, `heading`, `bullet-list`, `ordered-list`, `code-block`, `quote`";

TEST(RichTextReaders, Refusals) {
  // The table keeps only a pointer to these characters, so the string must be a named variable
  // that lives as long as the table.
  const std::string unknown_heading = "unknown variant `Heading`, expected one of " + kBlocks;
  // In the array form the tag is taken off before the fields are counted: ["paragraph",[],5]
  // leaves 2 elements where 1 is expected, ["paragraph"] leaves 0, and ["text","x"] leaves 1 of 5.
  // Rows about duplicate keys leave out the value path, because a JSON value holds one entry per
  // key and the repeat is lost before decoding. 4294967296 is one more than a u32 can hold.
  const Refusal cases[] = {
      {R"({"selection":null})", "missing field `content`"},
      {R"({"selection":{"start":1},"content":[]})", "missing field `end`"},
      {R"({"selection":{"start":-1,"end":0},"content":[]})", "invalid value: integer `-1`, expected usize"},
      {R"({"content":{}})", "invalid type: map, expected a sequence"},
      {R"("script")", "invalid type: string \"script\", expected struct RichText"},
      {R"([null])", "invalid length 1, expected struct RichText with 2 elements"},
      {R"([null,[],1])", "invalid length 3, expected 2 elements in sequence", kContent},
      {R"({"content":[],"content":[]})", "duplicate field `content`", kText | kContent},
      // Blocks.
      {R"({"content":["paragraph"]})", "invalid type: string \"paragraph\", expected internally tagged enum BlockNode"},
      {R"({"content":[{"type":"Heading","level":1,"content":[]}]})", unknown_heading.c_str()},
      {R"({"content":[{"content":[]}]})", "missing field `type`"},
      {R"({"content":[[]]})", "missing field `type`"},
      {R"({"content":[{"type":"quote","type":"quote","content":[]}]})", "duplicate field `type`", kText | kContent},
      {R"({"content":[{"type":"heading","content":[]}]})", "missing field `level`"},
      {R"({"content":[{"type":"heading"}]})", "missing field `level`"},
      {R"({"content":[{"type":"heading","level":-1,"content":[]}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"content":[{"type":"heading","level":4294967296,"content":[]}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"content":[{"type":"heading","level":2.0,"content":[]}]})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"content":[{"type":"ordered-list","start":-1,"content":[]}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"content":[["paragraph",[],5]]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"content":[["paragraph"]]})", "invalid length 0, expected struct ParagraphNode with 1 element"},
      {R"({"content":[{"type":"bullet-list","content":["item"]}]})",
       "invalid type: string \"item\", expected struct ListItemNode"},
      {R"({"content":[{"type":"bullet-list","content":[{"type":"paragraph"}]}]})", "missing field `content`"},
      {R"({"content":[{"type":"code-block","content":["x"]}]})", "invalid type: string \"x\", expected struct TextNode"},
      // Inline nodes.
      {R"({"content":[{"type":"paragraph","content":[{"type":"bold"}]}]})", "unknown variant `bold`, expected `text`"},
      {R"({"content":[{"type":"paragraph","content":[{"type":"text","bold":"yes"}]}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"content":[{"type":"paragraph","content":[["text","x"]]}]})",
       "invalid length 1, expected struct TextNode with 5 elements"},
      {R"({"content":[{"type":"paragraph","content":[{"text":"x"}]}]})", "missing field `type`"},
      // Nested tags come from the buffered tree: an index within range selects a variant.
      {R"({"content":[{"type":"quote","content":[{"type":6,"content":[]}]}]})",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"content":[{"type":"paragraph","content":[{"type":1}]}]})",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
  };
  for (const auto& c : cases) {
    for (Path path : {kText, kContent, kValue}) {
      // A mask of kText | kContent is 3, and 3 & 4 is 0, so the value path is skipped for that
      // row.
      if ((c.paths & path) == 0) continue;
      EXPECT_EQ(error_of<RichText>(path, c.json), c.error) << name(path) << ": " << c.json;
    }
  }
}

TEST(RichTextReaders, TopLevelTagsAreStringsExceptOnTheBufferedTree) {
  // The tag comes after the content here, so the reader has to hold on to the content until it
  // knows the variant.
  const char* json = R"({"content":[{"content":[],"type":0}]})";
  EXPECT_EQ(read<RichText>(kContent, json), doc({BlockNode::Paragraph{}}));
  EXPECT_EQ(error_of<RichText>(kText, json), "invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(error_of<RichText>(kValue, json), "invalid type: integer `0`, expected variant identifier");
  // The buffered path takes an index as a tag but still checks its range: six block kinds make 0
  // to 5 valid.
  EXPECT_EQ(error_of<RichText>(kContent, R"({"content":[{"content":[],"type":6}]})"),
            "invalid value: integer `6`, expected variant index 0 <= i < 6");
}

// One JSON text and the document it must give on all three paths.
struct Accepted {
  const char* json;
  RichText expected;
};

TEST(RichTextReaders, Accepted) {
  const RichText heading2 = doc({BlockNode::Heading{HeadingNode{2, {}}}});
  // Bold is an explicit false while the other marks stay unset. Equality tells the two apart, so
  // the rows using this node also prove that null reads as unset and false does not.
  TextNode marks;
  marks.text = "x";
  marks.bold = false;
  // A selection may run backwards, as 9 to 2 does, and is kept as given. Unknown keys such as "id"
  // are skipped, and a missing or null selection reads as unset. Structs may also come as arrays
  // with their fields in order, after the tag where there is one. 4294967295 is the largest start
  // a u32 can hold.
  const Accepted cases[] = {
      {R"({"content":[]})", doc({})},
      {R"({"selection":null,"content":[]})", doc({})},
      {R"([null,[]])", doc({})},
      {R"({"selection":{"start":9,"end":2},"content":[],"id":7})", doc({}, Selection{9, 2})},
      {R"({"content":[{"content":[],"level":2,"type":"heading"}]})", heading2},
      {R"({"content":[["heading",2,[]]]})", heading2},
      {R"({"content":[{"type":"heading","level":0,"content":[]}],"selection":null})", doc({BlockNode::Heading{}})},
      {R"({"content":[{"type":"ordered-list","start":4294967295,"content":[{"content":[]}]}]})",
       doc({ordered(4294967295u, {item({})})})},
      // A list item given as a block: its "type" is an unknown key.
      {R"({"content":[{"type":"bullet-list","content":[{"type":"paragraph","content":[{"type":"quote","content":[]}]}]}]})",
       doc({bullet({item({quote({})})})})},
      {R"({"content":[{"type":"quote","content":[],"id":7}]})", doc({quote({})})},
      // Inline nodes: nothing set, null, an explicit false, the array form.
      {R"({"content":[{"type":"paragraph","content":[{"type":"text"}]}]})",
       doc({BlockNode::Paragraph{ParagraphNode{{InlineNode::Text{}}}}})},
      {R"({"content":[{"type":"paragraph","content":[{"bold":false,"type":"text","text":"x","italic":null}]}]})",
       doc({p({marks})})},
      {R"({"content":[{"type":"paragraph","content":[["text","x",false,null,null,null]]}]})", doc({p({marks})})},
      // Code holds bare text nodes; a "type" in one is skipped, whatever it holds.
      {R"({"content":[{"type":"code-block","content":[{"text":"x","bold":false}]}]})", doc({code({marks})})},
      {R"({"content":[{"type":"code-block","content":[{"type":"text","text":"x","bold":false}]}]})", doc({code({marks})})},
      {R"({"content":[{"type":"code-block","content":[{"type":7,"text":"x","bold":false}]}]})", doc({code({marks})})},
      // Nested tags by position.
      {R"({"content":[{"type":"quote","content":[{"type":1,"level":3,"content":[{"type":0,"text":"a"}]}]}]})",
       doc({quote({h(3, "a")})})},
  };
  for (const auto& c : cases) {
    for (Path path : {kText, kContent, kValue}) {
      // The JSON value tree takes string tags only at the top; nested ones it buffers too.
      EXPECT_EQ(read<RichText>(path, c.json), c.expected) << name(path) << ": " << c.json;
    }
  }
}

TEST(RichTextWriters, CompactTextInDeclarationOrder) {
  // An unset selection is written as null, not left out.
  EXPECT_EQ(serde::to_text(doc({})), R"({"selection":null,"content":[]})");
  EXPECT_EQ(serde::to_text(BlockNode{BlockNode::Heading{HeadingNode{2, {}}}}), R"({"type":"heading","level":2,"content":[]})");
  TextNode marks;
  marks.bold = false;
  // Unset marks are written as null as well. Text nodes in code carry no "type", whereas those in
  // the paragraph below do, because there they sit inside a tagged inline node.
  EXPECT_EQ(serde::to_text(code({marks})),
            R"({"type":"code-block","content":[{"text":null,"bold":false,"italic":null,"code":null,"strike":null}]})");
  EXPECT_EQ(serde::to_text(bullet({item({p("a")})})),
            R"({"type":"bullet-list","content":[{"content":[{"type":"paragraph","content":[)"
            R"({"type":"text","text":"a","bold":null,"italic":null,"code":null,"strike":null}]}]}]})");
  // A JSON value keeps its keys sorted.
  EXPECT_EQ(serde::value_to_text(serde::to_json_value(ordered(3, {})).get()),
            R"({"content":[],"start":3,"type":"ordered-list"})");
}

TEST(RichTextEquality, Structural) {
  EXPECT_NE(h(1, "a"), h(2, "a"));
  // The same characters in a different kind of block are not equal.
  EXPECT_NE(p("a"), code({t("a")}));
  // The order of items counts, not just which items there are.
  EXPECT_NE(bullet({item({p("a")}), item({p("b")})}), bullet({item({p("b")}), item({p("a")})}));
  EXPECT_NE(ordered(1, {item({p("a")})}), ordered(3, {item({p("a")})}));
  EXPECT_EQ(quote({}), quote({}));
  EXPECT_EQ(ordered(3, {item({quote({p("a")})})}), ordered(3, {item({quote({p("a")})})}));
  // A mark that is not set differs from false.
  EXPECT_NE(p({t("a", false)}), p({t("a")}));
  // The selection is part of the comparison, so a cursor at 0 differs from no selection.
  EXPECT_NE(doc({}, Selection{0, 0}), doc({}));
}

// ---------------------------------------------------------------------------------------
// The script column: read straight from JSON text.

// A quote holding `depth` quotes, the innermost holding `inner`.
BlockNode nested_quotes(int depth, BlockNode inner) {
  BlockNode b = std::move(inner);
  // Each turn wraps the block built so far: depth 2 gives a quote in a quote around inner, and
  // depth 0 gives inner itself.
  for (int i = 0; i < depth; ++i) b = quote({std::move(b)});
  return b;
}

// Line and column of the opening bracket that starts nesting level `level`.
std::string position_of_level(std::string_view text, int level) {
  // Brackets are counted wherever they occur, inside strings too, so this suits only text whose
  // strings hold none, as with the documents built below.
  int depth = 0;
  int line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c == '{' || c == '[') {
      if (++depth == level) return "line " + std::to_string(line) + " column " + std::to_string(i - line_start + 1);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // An empty result means that the text never nests that deep, which the depth test relies on.
  return "";
}

TEST(RichTextColumn, TagsTrailingTextAndDepth) {
  // The inner tag is a number and is still accepted from text, because what lies inside the quote
  // is read from the buffered tree.
  EXPECT_EQ(serde::json_reader::from_str<RichText>(R"({"content":[{"type":"quote","content":[{"type":0,"content":[]}]}]})"),
            doc({quote({BlockNode::Paragraph{}})}));
  // A name is compared after its escapes are decoded.
  EXPECT_EQ(serde::json_reader::from_str<RichText>(R"({"content":[{"type":"\u0071uote","content":[]}]})"), doc({quote({})}));
  try {
    // On the second line, two spaces, the brace, the six characters of "type" in its quotes and
    // the colon fill columns 1 to 10, so the number stands at 11.
    serde::json_reader::from_str<RichText>("{\"content\":[\n  {\"type\":4,\"content\":[]}]}");
    ADD_FAILURE();
  } catch (const serde::DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid type: integer `4`, expected variant identifier at line 2 column 11");
  }
  try {
    // The first document ends at column 43. The space after it is allowed, and the error points at
    // the next character that is not white space.
    serde::json_reader::from_str<RichText>(R"({"content":[{"type":"quote","content":[]}]} {})");
    ADD_FAILURE();
  } catch (const serde::DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "trailing characters at line 1 column 45");
  }

  // Two levels for the document, two per quote, three for a paragraph with a text node: 61
  // quotes reach the reader's limit of 127, and one level more is refused where it opens.
  const RichText deepest = doc({nested_quotes(61, p("deep"))});
  const std::string text = serde::to_pretty_text(deepest);
  EXPECT_EQ(serde::json_reader::from_str<RichText>(text), deepest);
  // Confirms that the text accepted above really stops at 127 levels.
  EXPECT_EQ(position_of_level(text, 128), "");

  // Here 2 + 2 * 62 = 126, the paragraph's brace is 127, and its empty content array opens level
  // 128. The indented form spreads the levels over many lines, so the line number in the error is
  // tested along with the column.
  const std::string deeper = serde::to_pretty_text(doc({nested_quotes(62, BlockNode::Paragraph{})}));
  const std::string at = position_of_level(deeper, 128);
  // Without a position to compare with, the expected message would be cut short and the failure
  // below hard to read.
  ASSERT_NE(at, "");
  try {
    serde::json_reader::from_str<RichText>(deeper);
    ADD_FAILURE();
  } catch (const serde::DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "recursion limit exceeded at " + at);
  }
}

// ---------------------------------------------------------------------------------------
// Round trips of random documents through every path.

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  RichText document() {
    RichText d;
    // About half the documents get a selection. Its end is the largest 64-bit value, which would
    // not survive a trip through a signed or floating-point number.
    if (pick(0, 1) == 1) d.selection = Selection{static_cast<std::uint64_t>(pick(0, 50)), UINT64_MAX};
    for (int i = pick(0, 5); i > 0; --i) d.content.push_back(block(3));
    return d;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::optional<bool> mark() {
    const int m = pick(0, 2);
    // Three equally likely states: 0 is unset, 1 is false and 2 is true.
    return m == 0 ? std::nullopt : std::optional<bool>(m == 2);
  }
  TextNode text_node() {
    // These force escapes in JSON: quotes and a backslash, a tab and a newline, and a raw control
    // character. Multi-byte characters and the empty string are covered as well. The pick below
    // runs from 0 to 5 and must follow the number of entries.
    static const char* const texts[] = {"", "plain", "\"quoted\"\\", "tab\tnew\nline", "\u00E9\u3000\U0001F600", "\x01"};
    TextNode n;
    // One node in six keeps its text unset, which must come back as unset and not as the empty
    // string.
    if (pick(0, 5) > 0) n.text = texts[pick(0, 5)];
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
    for (int i = pick(0, 2); i > 0; --i) {
      ListItemNode it;
      // Blocks inside an item get one level less, so nesting ends after three containers.
      for (int j = pick(0, 2); j > 0; --j) it.content.push_back(block(depth - 1));
      out.push_back(std::move(it));
    }
    return out;
  }
  BlockNode block(int depth) {
    // With no depth left, only paragraphs, headings and code blocks can be drawn.
    switch (pick(0, depth > 0 ? 5 : 2)) {
      case 0:
        return BlockNode::Paragraph{ParagraphNode{inlines(text_nodes())}};
      case 1:
        // The level is either 1 or the largest u32, so the top of the range is tried often.
        return BlockNode::Heading{HeadingNode{static_cast<std::uint32_t>(pick(0, 1) ? 4294967295u : 1u), inlines(text_nodes())}};
      case 2:
        return BlockNode::CodeBlock{CodeBlockNode{text_nodes()}};
      case 3:
        return BlockNode::BulletList{BulletListNode{items(depth)}};
      case 4:
        return BlockNode::OrderedList{OrderedListNode{static_cast<std::uint32_t>(pick(0, 9)), items(depth)}};
      default: {
        QuoteNode q;
        for (int i = pick(0, 2); i > 0; --i) q.content.push_back(block(depth - 1));
        return BlockNode::Quote{std::move(q)};
      }
    }
  }
  std::mt19937 rng_;
};

TEST(RichTextRoundTrip, EveryPath) {
  for (unsigned seed = 0; seed < 200; ++seed) {
    // The loop index is the whole state of a run, so the seed of a failing document is enough to
    // build it again.
    const RichText d = Generator(seed).document();
    SCOPED_TRACE(serde::debug_string(d));
    const std::string text = serde::to_text(d);
    // Four routes must give back an equal document: compact text, the buffered tree, a JSON value
    // and indented text.
    ASSERT_EQ(serde::json_reader::from_str<RichText>(text), d);
    ASSERT_EQ(serde::from_content<RichText>(serde::json_reader::parse_content(text)), d);
    ASSERT_EQ(serde::from_value<RichText>(nlohmann::json(serde::to_json_value(d).get())), d);
    ASSERT_EQ(serde::json_reader::from_str<RichText>(serde::to_pretty_text(d)), d);

    // Code blocks are written without a tag in their text nodes; tagged ones read the same.
    const nlohmann::json value = serde::to_json_value(d).get();
    bool code_tagged = false;
    // The lambda receives itself as an argument, since it cannot name itself in its own body. The
    // void result is needed because ASSERT_FALSE returns from the lambda; a failure ends that call
    // only, not the whole test.
    const auto walk = [&](const auto& self, nlohmann::json& v) -> void {
      if (v.is_object() && v.contains("type") && v["type"] == "code-block") {
        for (auto& node : v["content"]) {
          ASSERT_FALSE(node.contains("type")) << text;
          // Adds the tag that the writer leaves out, so the same document can be read back in its
          // tagged form.
          node["type"] = "text";
          code_tagged = true;
        }
      }
      // Arrays and objects are searched further, which reaches code blocks inside quotes and
      // lists; strings, numbers and null end the descent.
      if (v.is_structured()) {
        for (auto& child : v) self(self, child);
      }
    };
    // The walk edits its argument, so it works on a copy of the written value.
    nlohmann::json tagged = value;
    walk(walk, tagged);
    // Without a text node in some code block nothing was changed, and the reads would repeat the
    // checks above.
    if (code_tagged) {
      ASSERT_EQ(serde::json_reader::from_str<RichText>(tagged.dump()), d);
      ASSERT_EQ(serde::from_value<RichText>(nlohmann::json(tagged)), d);
    }
  }
}

}  // namespace readers_test
