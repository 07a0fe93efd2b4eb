// Types declared in C++ with Boost.Describe and a wire description (no schema), and a
// hand-written leaf inside a generated record.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "read_paths.hpp"
#include "tavmir_serde/define.hpp"
#include "tavmir_serde_tests/sample.hpp"

namespace hand {

struct Account {
  std::string account_id;
  std::optional<std::string> picture_url;
  std::uint32_t login_count = 0;
  std::vector<std::string> roles;
  bool operator==(const Account&) const = default;
};
// The empty parentheses are the base class list. A member added to the struct but not listed here
// stays invisible to Boost.Describe.
BOOST_DESCRIBE_STRUCT(Account, (), (account_id, picture_url, login_count, roles))

enum class Theme { Light, Dark, HighContrast };
BOOST_DESCRIBE_ENUM(Theme, Light, Dark, HighContrast)

// Named on the wire like Theme, position for position, under a tag key of its own.
enum class Look { Plain, Bold, Loud };
BOOST_DESCRIBE_ENUM(Look, Plain, Bold, Loud)

struct Shape {
  // Variant structs nested in the enum take no default member initializers (std::variant
  // could not default-construct them inside the enclosing struct).
  struct Circle {
    double radius;
    // std::variant compares with == only if its alternatives do, and the defaulted comparison of
    // Shape relies on that.
    bool operator==(const Circle&) const = default;
  };
  struct Label {
    std::string value;
    bool operator==(const Label&) const = default;
  };
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  using Variant = std::variant<Circle, Label, Nothing>;
  Variant value;
  bool operator==(const Shape&) const = default;
};
BOOST_DESCRIBE_STRUCT(Shape::Circle, (), (radius))
BOOST_DESCRIBE_STRUCT(Shape::Label, (), (value))
BOOST_DESCRIBE_STRUCT(Shape::Nothing, (), ())

}  // namespace hand

TAVMIR_SERDE_DECLARE(hand::Account);
TAVMIR_SERDE_DECLARE(hand::Theme);
TAVMIR_SERDE_DECLARE(hand::Look);
TAVMIR_SERDE_DECLARE(hand::Shape);

using tavmir_serde::RenameRule;
using tavmir_serde::VariantKind;

// The explicit rename wins over the camel case rule: login_count becomes logins, not loginCount,
// while picture_url follows the rule as pictureUrl.
TAVMIR_SERDE_DEFINE_RECORD(hand::Account, .rename_all = RenameRule::camel_case,
                           .fields = {{.member = "login_count", .rename = "logins"},
                                      {.member = "roles", .default_value = true}});
TAVMIR_SERDE_DEFINE_ENUM(hand::Theme, .tag = "kind", .rename_all = RenameRule::kebab_case);
// Names are matched by position, so reordering Theme alone would change how the values of Look are
// written.
TAVMIR_SERDE_DEFINE_ENUM(hand::Look, .tag = "look", .wire_names_of = &tavmir_serde::Serde<hand::Theme>::enumeration);
// External tagging makes the variant name the single key of an object, or a bare string when there
// is no payload. As a newtype, Label puts its one member directly under that key, without a
// "value" level.
TAVMIR_SERDE_DEFINE_ENUM(hand::Shape, .external = true,
                         .variants = {{.name = "Circle"}, {.name = "Label", .kind = VariantKind::newtype}, {.name = "Nothing"}});

namespace describe_test {

using namespace tavmir_serde;
using namespace tavmir_serde_tests;

TEST(Described, RecordWithRenamesAndDefaults) {
  // Neither pictureUrl nor roles is in the input: the optional becomes nullopt and default_value
  // leaves the vector empty.
  auto a = via_text<hand::Account>(R"({"accountId": "u1", "logins": 3})").value();
  EXPECT_EQ(a, (hand::Account{"u1", std::nullopt, 3, {}}));
  // The C++ spelling account_id is not accepted as a key, and the error gives the wire name.
  EXPECT_EQ(error_of(via_value<hand::Account>(R"({"account_id": "u1", "logins": 3})")), "missing field `accountId`");
  EXPECT_EQ(error_of(via_content<hand::Account>("5")), "invalid type: integer `5`, expected struct Account");
  // An array fills members by position; this one ends before login_count, which is neither
  // optional nor defaulted.
  EXPECT_EQ(error_of(via_content<hand::Account>("[\"u1\", null]")),
            "invalid length 2, expected struct Account with 4 elements");
  EXPECT_EQ(to_text(hand::Account{"u1", "p", 2, {"admin"}}),
            R"({"accountId":"u1","pictureUrl":"p","logins":2,"roles":["admin"]})");
}

TEST(Described, EnumClassAndVariantEnums) {
  EXPECT_EQ(via_text<hand::Theme>(R"({"kind": "high-contrast"})").value(), hand::Theme::HighContrast);
  EXPECT_EQ(to_text(hand::Theme::Dark), R"({"kind":"dark"})");
  // Matching is case-sensitive and uses the kebab case names, so the enumerator's own spelling is
  // refused.
  EXPECT_EQ(error_of(via_value<hand::Theme>(R"({"kind": "Dark"})")),
            "unknown variant `Dark`, expected one of `light`, `dark`, `high-contrast`");

  // The JSON integer 2 is accepted for a double member.
  EXPECT_EQ(via_value<hand::Shape>(R"({"Circle": {"radius": 2}})").value(), (hand::Shape{hand::Shape::Circle{2.0}}));
  EXPECT_EQ(via_content<hand::Shape>(R"({"Label": "x"})").value(), (hand::Shape{hand::Shape::Label{"x"}}));
  EXPECT_EQ(via_text<hand::Shape>(R"("Nothing")").value(), (hand::Shape{hand::Shape::Nothing{}}));
  EXPECT_EQ(to_text(hand::Shape{hand::Shape::Label{"x"}}), R"({"Label":"x"})");
  EXPECT_EQ(to_text(hand::Shape{hand::Shape::Nothing{}}), R"("Nothing")");
  // A bare string stands for a variant without payload, which Label is not, although its name is
  // known.
  EXPECT_EQ(error_of(via_value<hand::Shape>(R"("Label")")), "invalid type: unit variant, expected newtype variant");
}

TEST(Described, AnEnumThatTakesTheWireNamesOfAnother) {
  // "high-contrast" is the third name of Theme, so it selects the third enumerator of Look.
  EXPECT_EQ(via_value<hand::Look>(R"({"look": "high-contrast"})").value(), hand::Look::Loud);
  // In array form the tag value is the first element, with no key.
  EXPECT_EQ(via_content<hand::Look>(R"(["dark"])").value(), hand::Look::Bold);
  EXPECT_EQ(to_text(hand::Look::Plain), R"({"look":"light"})");
  // The "kind" key of Theme does not count as the tag here. The lack of "look" is known only at
  // the closing brace, which is column 16.
  EXPECT_EQ(error_of(via_text<hand::Look>(R"({"kind": "dark"})")), "missing field `look` at line 1 column 16");
  EXPECT_EQ(error_of(via_content<hand::Look>(R"({"look": "Bold"})")),
            "unknown variant `Bold`, expected one of `light`, `dark`, `high-contrast`");
}

// The same input goes through all three read paths, so the hand-written HexColor must work with
// each, both as a direct member and as a vector element.
TEST(Described, HandWrittenLeafInsideAGeneratedRecord) {
  namespace m = tavmir_serde_tests::model;
  const char* input = R"({"name": "sea", "color": "#1e90ff", "accents": ["#000000"]})";
  // HexColor{0} must come out as "#000000", which checks that leading zeros are kept.
  const m::Swatch expected{"sea", HexColor{0x1e90ff}, {HexColor{0}}};
  EXPECT_EQ(via_content<m::Swatch>(input).value(), expected);
  EXPECT_EQ(via_value<m::Swatch>(input).value(), expected);
  EXPECT_EQ(via_text<m::Swatch>(input).value(), expected);
  EXPECT_EQ(to_text(expected), R"({"name":"sea","color":"#1e90ff","accents":["#000000"]})");
  // The string has the right type but the wrong form, so this is an invalid value; column 31 is
  // the closing quote of "blue".
  EXPECT_EQ(error_of(via_text<m::Swatch>(R"({"name": "sea", "color": "blue", "accents": []})")),
            "invalid value: string \"blue\", expected a colour like #rrggbb at line 1 column 31");
  // A number fails on its type before any colour is parsed, and reading through a value gives no
  // line or column.
  EXPECT_EQ(error_of(via_value<m::Swatch>(R"({"name": "sea", "color": 5, "accents": []})")),
            "invalid type: integer `5`, expected a string");
}

}  // namespace describe_test
