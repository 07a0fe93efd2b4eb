// Commands on the wire: the 205 tags of CommandKind taken from its table at run time (by name
// on every path, by position on the buffered tree only), the unit commands in both forms,
// the envelope and its particular errors, a notification action's command nested to the
// text reader's depth limit, the builder, and patches read from a JSON value.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_test_support/read_paths.hpp"

namespace command_test {

using namespace tavmir_store;
using namespace read_paths;
using tavmir_serde::to_text;

// A variant's place in this table is also its number: the tests below send it as a numeric tag and
// compare it with `read.index()`, so reordering the table changes what a numeric tag means.
const tavmir_serde::EnumInfo& commands() { return *tavmir_serde::Serde<CommandKind>::enumeration(); }

// The variant name of a wire tag: its words, split at "." and "_", capitalised and joined.
std::string variant_name(const std::string& wire) {
  std::string out;
  // Starts true so that the first letter is capitalised as well: "teleprompter.font_size.update"
  // becomes TeleprompterFontSizeUpdate.
  bool start = true;
  for (char c : wire) {
    // A separator is dropped and only raises the flag, so nothing in the result shows whether it
    // was a dot or an underscore.
    if (c == '.' || c == '_') {
      start = true;
    } else {
      // `toupper` is defined only for values an unsigned char can hold (and EOF), hence the cast
      // before the call; a plain char may be negative.
      out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      start = false;
    }
  }
  return out;
}

// What `{"kind": <tag>}` reads as, once the tag is matched: a unit command; the missing
// first required field of a struct variant (or the command, when none is required); or the
// refusal of a variant whose fields are not declared yet.
std::string bare_outcome(const tavmir_serde::VariantInfo& v) {
  if (v.kind == tavmir_serde::VariantKind::unit) return R"({"kind":")" + v.wire + R"("})";
  // Tested before the fields are looked at: such a variant is refused as a whole, so no missing
  // field of it is ever reported.
  if (v.undeclared) {
    return "error: the fields of struct variant CommandKind::" + v.name + " (\"" + v.wire + "\") are not declared yet";
  }
  // Table order decides which field is named: the reader is expected to report the first one whose
  // key may not be left out, even when several are missing. For "app.active_screen.update" that is
  // `screen`.
  for (const auto& f : v.fields->fields) {
    if (!f.key_optional) return "error: missing field `" + f.wire + "`";
  }
  // Empty stands for "reads, but its text is not predicted here": the optional fields would be
  // written out too, so the caller checks just the start of the output.
  return "";
}

// Pins the size of the table and some positions across it. A tag inserted in the middle moves all
// later ones by one, and with them the numbers the buffered tree accepts, so a change here is a
// change of the numeric form.
TEST(CommandTags, TheTableHoldsTheTagsInWireOrder) {
  const auto& variants = commands().variants;
  // An assertion that ends the test, because the fixed indexes below, up to 178, would read past
  // the end of a shorter table.
  ASSERT_EQ(variants.size(), 205u);
  EXPECT_EQ(variants.front().wire, "app.active_screen.update");
  EXPECT_EQ(variants.back().wire, "settings.show_screen_capture_overlay.update");
  EXPECT_EQ(variants[36].wire, "player.update");
  EXPECT_EQ(variants[37].wire, "teleprompter.font_size.update");
  EXPECT_EQ(variants[103].wire, "project.timeline.clip_left_untrim");
  EXPECT_EQ(variants[136].wire, "windows.teleprompter_window.update");
  EXPECT_EQ(variants[178].wire, "request.account.open_login_url");
  std::size_t units = 0;
  for (const auto& v : variants) {
    // Ties each variant's name to its wire tag, so a misspelling in either of the two shows up
    // without a second list to maintain.
    EXPECT_EQ(v.name, variant_name(v.wire));
    // Unit and struct are the two kinds allowed; a variant of another kind fails in the else
    // branch. With 70 units, the other 135 are struct variants.
    if (v.kind == tavmir_serde::VariantKind::unit) ++units;
    else EXPECT_EQ(v.kind, tavmir_serde::VariantKind::struct_) << v.wire;
  }
  EXPECT_EQ(units, 70u);
}

TEST(CommandTags, EveryTagReadsByNameOnEveryPathAndByPositionOnTheBufferedTreeOnly) {
  const auto& variants = commands().variants;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto& v = variants[i];
    SCOPED_TRACE(v.wire);
    const std::string expected = bare_outcome(v);
    const std::string by_name = R"({"kind":")" + v.wire + R"("})";
    const std::string by_index = R"({"kind":)" + std::to_string(i) + "}";
    // The paths are bits of a mask. They are taken one at a time here because the outcome is
    // compared by hand, and a failure should name its path.
    for (unsigned p : {kContent, kValue, kText}) {
      const std::string got = outcome<CommandKind>(p, by_name);
      if (expected.empty()) {
        // `rfind` with position 0 can match at the very start only, so this is a prefix test. The
        // closing quote belongs to the prefix, so that a longer tag beginning with the same words
        // does not pass.
        EXPECT_EQ(got.rfind(R"({"kind":")" + v.wire + "\"", 0), 0u) << got;
      } else {
        EXPECT_EQ(got, expected) << path_name(p);
      }
    }
    // Compared with the result by name instead of a fixed text, so struct variants are covered
    // too: number and name must end in the same value or the same error.
    EXPECT_EQ(outcome<CommandKind>(kContent, by_index), outcome<CommandKind>(kContent, by_name));
    const std::string refused =
        "error: invalid type: integer `" + std::to_string(i) + "`, expected variant identifier";
    EXPECT_EQ(outcome<CommandKind>(kValue, by_index), refused);
    EXPECT_EQ(outcome<CommandKind>(kText, by_index), refused);
    if (v.kind == tavmir_serde::VariantKind::unit) {
      // The printed text alone would not prove which alternative was chosen; the index does.
      const CommandKind read = read_paths::read<CommandKind>(kContent, by_name);
      EXPECT_EQ(read.index(), i);
      // The first case puts the tag after an unknown key whose value has a "kind" of its own,
      // which must not be taken for the tag. In the array form the tag is not counted: a unit with
      // one extra element, even an empty object, is refused as length 1 against 0.
      check_cases<CommandKind>({
          {kAll, R"({"note":[1,{"kind":"x"}],"kind":")" + v.wire + R"(","more":null})", expected},
          {kAll, R"([")" + v.wire + R"("])", expected},
          {kAll, R"([")" + v.wire + R"(",{}])", "error: invalid length 1, expected 0 elements in sequence"},
      });
    }
  }
}

TEST(CommandTags, UnknownTagsAndPositions) {
  std::string all;
  // The error lists all the tags in table order, each in backquotes; the first gets no comma
  // before it. Built from the table, the expected text follows any change to it.
  for (const auto& v : commands().variants) all += (all.empty() ? "`" : ", `") + v.wire + "`";
  // Tags match exactly: a capital letter or a trailing dot makes one unknown. For numbers, 204 is
  // the last valid position and reaches the field check, 205 is refused as out of range, and -1
  // already fails as the wrong type.
  check_cases<CommandKind>({
      {kAll, R"({"kind":"App.active_screen.update"})",
       "error: unknown variant `App.active_screen.update`, expected one of " + all},
      {kAll, R"({"kind":"request.menu.show.","x":1})", "error: unknown variant `request.menu.show.`, expected one of " + all},
      {kContent, R"({"kind":0})", "error: missing field `screen`"},
      {kContent, R"([0,{"kind":"Project","id":"p"}])",
       R"({"kind":"app.active_screen.update","screen":{"kind":"Project","id":"p"}})"},
      {kContent, R"({"kind":204})", "error: missing field `show_screen_capture_overlay`"},
      {kContent, R"({"kind":205})", "error: invalid value: integer `205`, expected variant index 0 <= i < 205"},
      {kContent, R"({"kind":-1})", "error: invalid type: integer `-1`, expected variant identifier"},
      {kAll, R"({"kind":null})", "error: invalid type: null, expected variant identifier"},
      {kAll, R"({"screen":{"kind":"Settings"}})", "error: missing field `kind`"},
      {kAll, R"([])", "error: missing field `kind`"},
      {kAll, R"("exit")", "error: invalid type: string \"exit\", expected internally tagged enum CommandKind"},
      // The tag is matched before anything else: a bad first tag is reported, not the second.
      {kContent | kText, R"({"kind":"nope","kind":"exit"})", "error: unknown variant `nope`, expected one of " + all},
      {kContent | kText, R"({"kind":"exit","kind":"exit"})", "error: duplicate field `kind`"},
  });
}

TEST(CommandPayloads, TheDeclaredPayloadsOfTheLiveCommands) {
  // Lengths in the array form leave out the tag: ["player.update",1,2.5] has length 2 where 3 are
  // needed. A nullable field such as `window` may be null, but its place in the array must still
  // be filled, hence the length 0 error. Whole numbers read into floating point fields are written
  // back with ".0".
  check_cases<CommandKind>({
      {kAll, R"({"font_size":18,"kind":"teleprompter.font_size.update"})",
       R"({"kind":"teleprompter.font_size.update","font_size":18.0})"},
      {kAll, R"(["player.update",1,2.5,{"kind":"End"}])",
       R"({"kind":"player.update","time":1.0,"duration":2.5,"status":{"kind":"End"}})"},
      {kAll, R"(["player.update",1,2.5])",
       "error: invalid length 2, expected struct variant CommandKind::PlayerUpdate with 3 elements"},
      {kAll, R"({"kind":"windows.teleprompter_window.update","window":null})",
       R"({"kind":"windows.teleprompter_window.update","window":null})"},
      {kAll, R"(["windows.teleprompter_window.update"])",
       "error: invalid length 0, expected struct variant CommandKind::WindowsTeleprompterWindowUpdate with 1 element"},
      {kAll, R"({"kind":"advice.close","id":3})", "error: invalid type: integer `3`, expected a string"},
      {kAll, R"(["advice.close","a",1])", "error: invalid length 2, expected 1 element in sequence"},
      {kAll, R"({"kind":"app.wizard_dialog.open","dialog":null})",
       "error: invalid type: null, expected struct WizardDialog"},
      // A record without fields: any object, or an empty array.
      {kAll, R"({"kind":"app.wizard_dialog.open","dialog":{"step":2}})",
       R"({"kind":"app.wizard_dialog.open","dialog":{}})"},
      {kAll, R"(["app.wizard_dialog.open",[]])", R"({"kind":"app.wizard_dialog.open","dialog":{}})"},
      {kAll, R"({"kind":"app.wizard_dialog.open"})", "error: missing field `dialog`"},
  });
}

// ---------------------------------------------------------------------------------------
// The envelope.

TEST(CommandEnvelope, ObjectAndArrayForms) {
  // The written form spells out the four optional fields as null even when the input left them
  // out. The string is used below both as input and as expected output, which makes that case a
  // round trip.
  const std::string none = R"({"kind":{"kind":"exit"},"scope":null,"transaction":null,"interaction":null,)"
                           R"("source_window":null})";
  const std::string full = R"({"kind":{"kind":"app.active_screen.update","screen":{"kind":"Settings"}},)"
                           R"("scope":{"kind":"Root"},"transaction":1,"interaction":2,"source_window":3})";
  // A lambda called on the spot, so that the finished list can be const.
  const std::string all_tags = [] {
    std::string s;
    for (const auto& v : commands().variants) s += (s.empty() ? "`" : ", `") + v.wire + "`";
    return s;
  }();
  // An object may leave out everything except `kind`, while an array must have all five places,
  // nulls included. A sixth element is refused on all three paths, but each words it differently,
  // so it takes three cases. 4294967296 is 2^32, one more than a u32 holds.
  check_cases<GenericCommand>({
      {kAll, R"({"kind":{"kind":"exit"}})", none},
      {kAll, none, none},
      {kAll, R"({"source_window":3,"interaction":2,"transaction":1,"scope":{"kind":"Root"},)"
             R"("kind":{"screen":{"kind":"Settings"},"kind":"app.active_screen.update"},"other":[]})",
       full},
      {kAll, R"([["app.active_screen.update",["Settings"]],["Root"],1,2,3])", full},
      {kAll, R"([{"kind":"exit"},null,null,null,null])", none},
      {kAll, R"([{"kind":"exit"},null,null,null])",
       "error: invalid length 4, expected struct GenericCommand with 5 elements"},
      {kAll, R"([{"kind":"exit"}])", "error: invalid length 1, expected struct GenericCommand with 5 elements"},
      {kContent, R"([{"kind":"exit"},null,null,null,null,null])",
       "error: invalid length 6, expected 5 elements in sequence"},
      {kValue, R"([{"kind":"exit"},null,null,null,null,null])",
       "error: invalid length 6, expected fewer elements in array"},
      {kText, R"([{"kind":"exit"},null,null,null,null,null])", "error: trailing characters"},
      {kAll, R"({"scope":null,"screen":{"kind":"Settings"}})", "error: missing field `kind`"},
      {kAll, R"({"kind":"app.active_screen.update","screen":{"kind":"Settings"}})",
       "error: invalid type: string \"app.active_screen.update\", expected internally tagged enum CommandKind"},
      {kAll, R"({"kind":{"kind":"exit"},"scope":{}})", "error: missing field `kind`"},
      {kAll, R"({"kind":{"kind":"exit"},"transaction":-1})", "error: invalid value: integer `-1`, expected u32"},
      {kAll, R"({"kind":{"kind":"exit"},"transaction":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {kAll, R"({"kind":{"kind":"exit"},"transaction":1.5})",
       "error: invalid type: floating point `1.5`, expected u32"},
      {kAll, R"("exit")", "error: invalid type: string \"exit\", expected struct GenericCommand"},
      // A repeated key: the first value's bad tag comes before the repetition; a JSON value
      // keeps only the last of them.
      {kContent | kText, R"({"kind":{"kind":"nope"},"kind":{"kind":"exit"}})",
       "error: unknown variant `nope`, expected one of " + all_tags},
      {kContent | kText, R"({"kind":{"kind":"exit"},"kind":{"kind":"exit"}})", "error: duplicate field `kind`"},
      {kValue, R"({"kind":{"kind":"nope"},"kind":{"kind":"exit"}})", none},
      {kContent | kText, R"({"kind":{"kind":"exit"},"scope":null,"scope":5})", "error: duplicate field `scope`"},
  });
}

// A command creating a notification whose one action holds a command of the same kind,
// `levels` times, around `inner` as the innermost command.
std::string nested_command(int levels, const std::string& inner) {
  // Built from the inside out; with `levels` 0 the inner text comes back unchanged. Each round
  // wraps it in five open brackets: command, kind, notification, actions array, action.
  std::string text = inner;
  for (int i = 0; i < levels; ++i) {
    text = R"({"kind":{"kind":"notification.create","notification":{"id":"n","created_at":0,"title":"t",)"
           R"("kind":{"kind":"Info"},"closed":false,"actions":[{"label":"a","command":)" +
           text + "}]}}}";
  }
  return text;
}

// Deepest nesting of objects and arrays, so `{"a":[0]}` gives 2. It expects well-formed text:
// `depth` is unsigned, and a stray closing bracket would wrap it round.
std::size_t json_depth(const std::string& text) {
  std::size_t depth = 0;
  std::size_t most = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Brackets inside a string are text and must not count.
    if (in_string) {
      // Skips the character after a backslash, so that an escaped quote does not end the string
      // early.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Incremented before the comparison, so the bracket just opened is part of the depth.
      most = std::max(most, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return most;
}

TEST(CommandEnvelope, NotificationActionsNestToTheTextReadersDepthLimit) {
  // Padding the innermost command with arrays under a key it ignores sets the depth exactly.
  auto text_of_depth = [](std::size_t depth) {
    // The X marks where the padding goes. It must stay the only capital X in the text, since the
    // replacement below takes the first one found.
    const std::string base = nested_command(24, R"({"kind":{"kind":"exit","pad":X}})");
    const std::size_t without = json_depth(nested_command(24, R"({"kind":{"kind":"exit","pad":0}})"));
    std::string pad = "0";
    // One pair of brackets for each missing level. 24 wrappings of 5 plus the 2 objects of the
    // innermost command make 122, so 127 takes five pairs and 128 takes six.
    for (std::size_t d = without; d < depth; ++d) pad = "[" + pad + "]";
    std::string text = base;
    text.replace(text.find('X'), 1, pad);
    return text;
  };
  const std::string deepest = text_of_depth(127);
  // Checks the test's own text first: were the depth off by one, the two halves of this test would
  // no longer stand on either side of the limit.
  ASSERT_EQ(json_depth(deepest), 127u);
  const GenericCommand read = tavmir_serde::json_reader::from_str<GenericCommand>(deepest);
  const auto* create = read.kind.get_if<CommandKind::NotificationCreate>();
  ASSERT_NE(create, nullptr);
  ASSERT_EQ(create->notification.actions.size(), 1u);
  EXPECT_TRUE(create->notification.actions[0].command.has_value());
  // Looks past the outermost action tested above: the comparison by value goes through the nested
  // commands as well.
  EXPECT_EQ(tavmir_serde::json_reader::from_str<GenericCommand>(to_text(read)), read);

  const std::string too_deep = text_of_depth(128);
  ASSERT_EQ(json_depth(too_deep), 128u);
  try {
    tavmir_serde::json_reader::from_str<GenericCommand>(too_deep);
    // Reached only if the read did not throw; without it, text that is accepted by mistake would
    // pass unnoticed.
    FAIL() << "read";
  } catch (const tavmir_serde::DecodeError& e) {
    EXPECT_EQ(e.message(), "recursion limit exceeded");
  }
}

TEST(CommandEnvelope, CopiesAreDeepAndCompareByValue) {
  GenericCommand inner;
  inner.kind = CommandKind::AdviceClose{"a"};
  NotificationAction action{"label", inner, std::nullopt, true};
  Notification notification;
  notification.actions.push_back(action);
  GenericCommand outer;
  outer.kind = CommandKind::NotificationCreate{notification};
  GenericCommand copy = outer;
  EXPECT_EQ(copy, outer);
  // Changes the innermost command through the copy. If the copy shared the nested command with
  // `outer`, both would change together and the two checks below would fail.
  copy.kind.get_if<CommandKind::NotificationCreate>()->notification.actions[0].command.value()->kind =
      CommandKind::Exit{};
  EXPECT_NE(copy, outer);
  EXPECT_EQ(outer.kind.get_if<CommandKind::NotificationCreate>()->notification.actions[0].command.value()->kind,
            CommandKind(CommandKind::AdviceClose{"a"}));
  // Moving leaves `copy` without a value to rely on; it is compared again only after the
  // assignment that follows.
  GenericCommand moved = std::move(copy);
  copy = outer;  // a moved-from command takes a new value
  EXPECT_EQ(copy, outer);
  EXPECT_TRUE(moved.kind.holds<CommandKind::NotificationCreate>());
  EXPECT_EQ(tavmir_serde::debug_string(CommandKind(CommandKind::AdviceClose{"a"})), R"(AdviceClose { id: "a" })");
  EXPECT_EQ(tavmir_serde::debug_string(CommandKind(CommandKind::Exit{})), "Exit");
}

// ---------------------------------------------------------------------------------------
// The builder.

TEST(CommandBuilder, NeedsAKindAndCopiesTheRest) {
  GenericCommandBuilder builder;
  builder.scope(Scope{Scope::Root{}}).transaction(1).interaction(2).source_window(3);
  // Four fields are set, yet the build must fail, as `kind` has no default. The failure is then
  // checked in each form the error offers: text, kind, field name and the converted error.
  try {
    builder.build();
    FAIL() << "built";
  } catch (const GenericCommandBuilderError& e) {
    EXPECT_STREQ(e.what(), "`kind` must be initialized");
    EXPECT_EQ(e.kind(), GenericCommandBuilderError::Kind::UninitializedField);
    EXPECT_EQ(e.detail(), "kind");
    EXPECT_EQ(e.into_error().short_form(), "`kind` must be initialized");
  }

  // The same builder goes on after the failed build, and the result below still has the scope and
  // the three ids set before it, so a failed build must not clear them.
  builder.kind(CommandKind::TeleprompterFontSizeUpdate{20.0});
  const GenericCommand built = builder.build();
  EXPECT_EQ(to_text(built), R"({"kind":{"kind":"teleprompter.font_size.update","font_size":20.0},)"
                            R"("scope":{"kind":"Root"},"transaction":1,"interaction":2,"source_window":3})");
  // What the builder makes must also survive the wire, on each of the three paths.
  for (unsigned p : {kContent, kValue, kText}) EXPECT_EQ(read_paths::read<GenericCommand>(p, to_text(built)), built);
  EXPECT_EQ(builder.build(), built);  // the builder builds again

  // Given as none, or not given: none.
  const GenericCommand bare = GenericCommandBuilder().kind(CommandKind::Exit{}).scope(std::nullopt).build();
  EXPECT_EQ(to_text(bare), R"({"kind":{"kind":"exit"},"scope":null,"transaction":null,"interaction":null,)"
                           R"("source_window":null})");
}

// ---------------------------------------------------------------------------------------
// Patches from a JSON value, as browser views and the playback service send them.

TEST(PatchEnvelope, ReadFromAJsonValue) {
  // Keys may come in any order and are written back with `kind` before `scope`. A number in place
  // of the patch tag is refused from a JSON value, just as for commands, and a negative sequence
  // is an invalid value, not a wrong type.
  check_cases<store::GenericPatchRecord>({
      {kAll, R"({"sequence":7,"patch":{"scope":{"kind":"Teleprompter"},"kind":{"__patch_kind":"Teleprompter","font_size":3}}})",
       R"({"sequence":7,"patch":{"kind":{"__patch_kind":"Teleprompter","font_size":3.0},"scope":{"kind":"Teleprompter"}}})"},
      {kValue, R"({"sequence":7,"patch":{"kind":{"__patch_kind":9,"font_size":3},"scope":{"kind":"Teleprompter"}}})",
       "error: invalid type: integer `9`, expected variant identifier"},
      {kAll, R"({"sequence":-7,"patch":{"kind":{"__patch_kind":"Teleprompter"},"scope":{"kind":"Teleprompter"}}})",
       "error: invalid value: integer `-7`, expected u32"},
  });
}

}  // namespace command_test
