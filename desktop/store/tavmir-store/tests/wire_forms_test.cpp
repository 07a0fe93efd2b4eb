// The store and its commands as the pages and services receive them: random top-level
// records through both writers and every reader, the golden texts of the value form, the
// text of equal projects whatever their insertion order, equality by value, bytes that are
// not UTF-8, the debug forms, the type-erased writer and the readers into holders.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "arbitrary.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_serde/value_writer.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/equality.hpp"
#include "tavmir_store/model_store.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_test_support/read_paths.hpp"

namespace wire_forms_test {

using namespace tavmir_store;
using namespace read_paths;
using tavmir_serde::debug_string;
using tavmir_serde::DecodeError;
using tavmir_serde::to_text;
namespace json_reader = tavmir_serde::json_reader;

// A NaN is unequal to everything, itself included, so a value holding one fails every equality
// check, even against its own copy. Both text forms write it as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The JSON value of `v`, printed: keys sorted.
template <class T>
std::string value_text(const T& v) {
  // The default nlohmann::json keeps object members in a sorted map, which is what orders the
  // keys; the declaration order is lost at this step.
  nlohmann::json out;
  tavmir_serde::to_value(v, out);
  return tavmir_serde::value_to_text(out);
}

// Sets only the kind. The other members keep their defaults, which are absent and print as null:
// scope, transaction, interaction and source_window.
GenericCommand envelope(CommandKind kind) {
  GenericCommand c;
  c.kind = std::move(kind);
  return c;
}

// The parameter type turns an alternative such as CommandKind::RequestUndo{} into the whole union
// before value_text deduces its type, so the text carries the "kind" tag.
std::string command_value(CommandKind kind) { return value_text(kind); }

// ---------------------------------------------------------------------------------------
// Random values of the top-level records: the value form printed and the compact text, each
// read back on every path, give an equal value that writes the same compact text.

template <class T>
void round_trip(std::uint32_t seeds) {
  // The seeds are fixed, so a failure can be repeated from the seed in its message. A failed
  // ASSERT returns from this function only: the calls for other types in the same test still run.
  for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
    arbitrary::Gen g(seed * 7919);
    // Even seeds are wide and odd ones are not, so two seeds are enough to cover both settings.
    g.wide = seed % 2 == 0;
    const T x = arbitrary::make<T>(g);
    // The reference text: whatever form and path a value is read from, writing it again must give
    // these bytes.
    const std::string text = to_text(x);
    nlohmann::json value;
    tavmir_serde::to_value(x, value);
    // A copy is handed to the reader, so `value` is still whole when it is printed further down.
    ASSERT_EQ(tavmir_serde::from_value<T>(nlohmann::json(value)), x) << "seed " << seed;
    // Pages get the value form's text, written straight.
    ASSERT_EQ(tavmir_serde::to_value_text(x), tavmir_serde::value_to_text(value)) << "seed " << seed;
    // Two forms on three paths make six reads for each seed. The forms differ in key order, so the
    // readers may not depend on it.
    for (const std::string& form : {text, tavmir_serde::value_to_text(value)}) {
      for (unsigned p : {kContent, kValue, kText}) {
        try {
          // Comparing with `x` works only while `x` equals itself, so a generated value with a NaN
          // in a compared member would fail here even if it was read correctly.
          const T got = read<T>(p, form);
          ASSERT_EQ(got, x) << "seed " << seed << " read from the " << path_name(p) << " of " << form;
          // Catches what equality lets through: -0.0 and 0.0 compare equal, but the minus sign is
          // part of the text.
          ASSERT_EQ(to_text(got), text);
        } catch (const DecodeError& e) {
          // Without this catch a decode error would leave the test with neither the seed nor the
          // path nor the text that caused it.
          FAIL() << "seed " << seed << " read from the " << path_name(p) << " of " << form << ": " << e.what();
        }
      }
    }
  }
}

// The last argument is the number of seeds. GenericCommand gets 40, which makes 240 reads over
// both forms and the three paths; the two largest holders, Store and Root, get 4 each.
TEST(WireRoundTrip, TheStoreAndItsApplicationRecords) {
  round_trip<store::Store>(4);
  round_trip<Root>(4);
  round_trip<App>(6);
  round_trip<tavmir_store::Recorder>(6);
  round_trip<Capture>(6);
  round_trip<Player>(6);
  round_trip<Settings>(6);
  round_trip<Windows>(6);
  round_trip<Account>(6);
  round_trip<Activity>(6);
  round_trip<Source>(6);
  round_trip<Notification>(12);
  round_trip<NotificationUpdate>(12);
  round_trip<Menu>(12);
  round_trip<GenericCommand>(40);
}

// A batch of patch records of every kind, written straight in the value form's order, is the
// text of the value form.
TEST(WireRoundTrip, PatchRecordsOfEveryKindWriteTheValueFormsText) {
  std::vector<store::GenericPatchRecord> records;
  // One flag for each alternative of the patch union, so the test can tell whether the random
  // draws reached them all.
  std::vector<bool> kinds(std::variant_size_v<PatchKind::Variant>, false);
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    arbitrary::Gen g(seed * 104729);
    g.wide = seed % 3 == 0;
    auto patch = std::make_shared<const GenericPatch>(arbitrary::make<GenericPatch>(g));
    // Has to come before the push_back, which moves the pointer away and leaves `patch` null.
    kinds[patch->kind.value.index()] = true;
    records.push_back(store::GenericPatchRecord{seed, std::move(patch)});
  }
  // The text comparison below says something about every kind only if every kind was drawn. A new
  // alternative that 400 seeds never reach fails here instead of going untested. The check is not
  // fatal, so the texts are still compared.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), false), 0);
  nlohmann::json value;
  tavmir_serde::to_value(records, value);
  EXPECT_EQ(tavmir_serde::to_value_text(records), tavmir_serde::value_to_text(value));
}

// ---------------------------------------------------------------------------------------
// Golden texts of the value form.

// The keys of the outermost object, in the order of the text.
std::vector<std::string> top_keys(const std::string& text) {
  std::vector<std::string> out;
  // ordered_json keeps the keys as they stand in the text; the plain json type would sort them and
  // hide the difference under test. The parsed value needs a name because items() only refers to
  // it during the loop.
  const auto parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [key, value] : parsed.items()) out.push_back(key);
  return out;
}

TEST(ValueForm, KeysComeOutSortedTheTextKeepsDeclarationOrder) {
  const std::vector<std::string> root{"account",      "app",      "capture",      "feedback_reporting",
                                      "logs_dialog",  "player",   "project_loading_sessions", "projects",
                                      "recorder",     "settings", "teleprompter", "windows"};
  EXPECT_EQ(top_keys(value_text(Root{})), root);
  // One key is enough to tell the orders apart: sorted text starts with "account", declaration
  // order with "app".
  EXPECT_EQ(top_keys(to_text(Root{})).front(), "app");
  store::Store s;
  // The two members are declared in the opposite of alphabetical order, so the two forms must list
  // them differently.
  EXPECT_EQ(top_keys(value_text(s)), (std::vector<std::string>{"patch_sequence", "root"}));
  EXPECT_EQ(top_keys(to_text(s)), (std::vector<std::string>{"root", "patch_sequence"}));
  // The four texts fill project, take, clip and scene in that order. In the value form they stand
  // beside "kind" in one object, not under a key of their own.
  const Scope clip{Scope::Clip{ClipScope{"p", "t", "c", "s"}}};
  EXPECT_EQ(top_keys(value_text(clip)),
            (std::vector<std::string>{"clip_id", "kind", "project_id", "scene_id", "take_id"}));
  // Take declares id, name, started_at, ended_at and clips, so sorting moves clips and ended_at to
  // the front.
  EXPECT_EQ(top_keys(value_text(Take{})),
            (std::vector<std::string>{"clips", "ended_at", "id", "name", "started_at"}));
}

TEST(ValueForm, NumbersNullsAndEnums) {
  // The float 30.0 keeps its ".0" although it is a whole number, while the integers 1920 and 1080
  // have none. A reader of the text can tell the two types apart.
  const SourceConfiguration camera{SourceConfiguration::Camera{1920, 1080, 30.0}};
  EXPECT_EQ(value_text(camera), R"({"framerate":30.0,"height":1080,"kind":"Camera","width":1920})");
  EXPECT_EQ(to_text(camera), R"({"kind":"Camera","width":1920,"height":1080,"framerate":30.0})");
  // An absent optional member is written as null; its key is not dropped.
  const SourceConfiguration screen{SourceConfiguration::Screen{}};
  EXPECT_EQ(value_text(screen), R"({"kind":"Screen","region":null})");
  EXPECT_EQ(to_text(screen), R"({"kind":"Screen","region":null})");

  // A float that is not finite has no JSON number: null in both forms.
  const CommandKind nan{CommandKind::PlayerUpdate{kNaN, 2.0, PlayerStatus::Idle}};
  // The status is an enum, yet it is written as an object with a "kind" key and not as a bare
  // string.
  EXPECT_EQ(command_value(nan), R"({"duration":2.0,"kind":"player.update","status":{"kind":"Idle"},"time":null})");
  EXPECT_EQ(to_text(nan), R"({"kind":"player.update","time":null,"duration":2.0,"status":{"kind":"Idle"}})");

  struct Float {
    double value;
    std::string_view text;
  };
  // The values sit at the edges of number printing: a whole number, exponents without a plus sign
  // or padding (1e16 and 1e-7, not 1e+16 and 1e-07), the smallest and the largest positive double,
  // and negative zero.
  for (const Float& f : {Float{2.0, "2.0"}, Float{1e16, "1e16"}, Float{1e-7, "1e-7"}, Float{5e-324, "5e-324"},
                         Float{std::numeric_limits<double>::max(), "1.7976931348623157e308"}, Float{-0.0, "-0.0"}}) {
    const CommandKind seek{CommandKind::RequestPlaybackSeek{f.value}};
    // "kind" sorts before "time" and is also written first in declaration order, so one expected
    // text serves both forms.
    const std::string expected = R"({"kind":"request.playback.seek","time":)" + std::string(f.text) + "}";
    EXPECT_EQ(command_value(seek), expected);
    EXPECT_EQ(to_text(seek), expected);
    // Equality cannot see a lost sign, as -0.0 equals 0.0; the text comparisons above are what
    // hold the "-0.0" case.
    EXPECT_EQ(json_reader::from_str<CommandKind>(expected), seek) << f.text;
  }
}

TEST(ValueForm, Commands) {
  struct Case {
    CommandKind command;
    std::string value;
  };
  Project project;
  project.id = "P";
  // The expected texts are in sorted key order, so "kind" is not always first: "autoplay",
  // "duration" and "dialog" come before it. Absent optionals appear as null and empty lists as [].
  const std::vector<Case> cases{
      {CommandKind::RequestUndo{}, R"({"kind":"request.undo"})"},
      {CommandKind::RequestPlayerRegister{"s", {}, std::nullopt},
       R"({"autoplay":null,"kind":"request.player.register","medias":[],"session_id":"s"})"},
      {CommandKind::MediaDurationUpdate{std::nullopt}, R"({"duration":null,"kind":"media.duration.update"})"},
      {CommandKind::MediaDurationUpdate{kInf}, R"({"duration":null,"kind":"media.duration.update"})"},
      {CommandKind::RequestProjectExportVideoCancel{-1},
       R"({"kind":"request.project.export_video.cancel","task_id":-1})"},
      {CommandKind::AppWizardDialogOpen{}, R"({"dialog":{},"kind":"app.wizard_dialog.open"})"},
      {CommandKind::RequestEventTrack{"e", std::nullopt}, R"({"kind":"request.event.track","name":"e","params":null})"},
      {CommandKind::RequestEventTrack{"e", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}},
       R"({"kind":"request.event.track","name":"e","params":{"a":"1","b":"2"}})"},
      {CommandKind::ProjectTimelineSplit{TimelinePosition{TimelinePosition::Absolute{1.0}}, std::nullopt},
       R"({"kind":"project.timeline.split","position":{"kind":"Absolute","project_time":1.0},"selection":null})"},
      {CommandKind::ProjectTimelineDelete{{}, std::nullopt},
       R"({"kind":"project.timeline.delete","prefers_collapsing":null,"selection":[]})"},
      {CommandKind::SelectActiveProjectTool{ActiveProjectTool::Script},
       R"({"kind":"select.active_project_tool","tool":{"kind":"Script"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_value(c.command), c.value);
    // Only the alternative is compared, because some values do not survive the trip:
    // MediaDurationUpdate writes the same null for an absent duration and for infinity, so no
    // reader could give both back.
    EXPECT_EQ(tavmir_serde::from_value<CommandKind>(read_paths::parse_value(c.value)).index(), c.command.index());
  }
  // The project stays under its own key.
  const auto created = nlohmann::json::parse(command_value(CommandKind::ProjectCreate{project}));
  EXPECT_EQ(top_keys(created.dump()), (std::vector<std::string>{"kind", "project"}));
  EXPECT_EQ(created["project"]["id"], "P");

  // The envelope: every member, none as null, 0 as 0.
  GenericCommand undo = envelope(CommandKind::RequestUndo{});
  // "kind" appears twice by design: the envelope's member holds the command object, and that
  // object has its own "kind" tag.
  EXPECT_EQ(value_text(undo), R"({"interaction":null,"kind":{"kind":"request.undo"},"scope":null,)"
                              R"("source_window":null,"transaction":null})");
  // Zero is a present value, so it has to be written as 0 and not as the null of an absent one.
  // The closing brace in the search works because "transaction" is the last key in sorted order.
  undo.transaction = 0;
  EXPECT_NE(value_text(undo).find(R"("transaction":0})"), std::string::npos);
}

// A context menu whose item runs a context menu, and so on: every level by the same rules.
TEST(ValueForm, MenusInsideCommandsToAnyDepth) {
  // Built from the inside out: the undo command goes into a menu item, the menu into a new
  // command, and so on four times.
  CommandKind command = CommandKind::RequestUndo{};
  for (int level = 0; level < 4; ++level) {
    // The command is moved into the item and is then in an unspecified state; the assignment at
    // the end of the loop body gives it a new value before the next round uses it.
    MenuItem::Item item{"i", "Item", true, false, false, envelope(std::move(command)), std::nullopt};
    Menu menu;
    menu.items.push_back(item);
    menu.items.push_back(MenuItem::Separator{false, false});
    menu.items.push_back(MenuItem::Builtin{"Copy", true, false, true, BuiltinMenuItem::Copy});
    menu.items.push_back(MenuItem::Submenu{"More", true, false, false, {}});
    command = CommandKind::RequestContextMenuShow{menu};
  }
  const std::string text = command_value(command);
  const std::string undo = R"({"interaction":null,"kind":{"kind":"request.undo"},"scope":null,)"
                           R"("source_window":null,"transaction":null})";
  // Everything that follows the "command" value of the first item: the rest of that item, the
  // separator, the builtin and the submenu, then the brackets that close the items, the menu and
  // the command.
  const std::string tail =
      R"(,"enabled":true,"id":"i","kind":"Item","label":"Item","primary":false,"secondary":false},)"
      R"({"kind":"Separator","primary":false,"secondary":false},)"
      R"({"enabled":true,"item":{"kind":"Copy"},"kind":"Builtin","label":"Copy","primary":false,"secondary":true},)"
      R"({"enabled":true,"items":[],"kind":"Submenu","label":"More","primary":false,"secondary":false}]}})";
  std::string expected = undo;
  // Repeats the nesting of the first loop on the text, so both loops must run the same number of
  // levels.
  for (int level = 0; level < 4; ++level) {
    const std::string inner = R"({"kind":"request.context_menu.show","menu":{"items":[{"accelerator":null,"command":)" +
                              expected + tail;
    // A command inside an item is wrapped in an envelope, so levels 0 to 2 get one. The outermost,
    // level 3, is printed as a bare command and gets none.
    expected = level == 3 ? inner
                          : R"({"interaction":null,"kind":)" + inner +
                                R"(,"scope":null,"source_window":null,"transaction":null})";
  }
  EXPECT_EQ(text, expected);
  // Reading the text back and comparing goes through all four levels, so a member lost at any
  // depth would show here.
  EXPECT_EQ(tavmir_serde::from_value<CommandKind>(read_paths::parse_value(text)), command);
  EXPECT_EQ(value_text(Menu{}), R"({"items":[]})");
}

// ---------------------------------------------------------------------------------------
// Equal projects give equal text: the export task's hash is taken over it.

Project project_in_order(const std::vector<std::string>& ids) {
  // Every name derives from the id alone and never from its position, so the same ids in another
  // order give the same contents, and only the order of insertion differs.
  Project p;
  p.id = "P";
  for (const std::string& id : ids) {
    Scene scene;
    scene.id = id;
    scene.seq.value = "a" + id;
    Take take;
    take.id = "t" + id;
    // Each take gets a clip for every id, so the nested maps are filled in the given order too:
    // four ids make four takes of four clips, 16 in all.
    for (const std::string& clip : ids) {
      Clip c;
      c.id = clip;
      c.media = "m" + clip;
      take.clips.emplace(clip, c);
    }
    scene.takes.emplace(take.id, take);
    SceneTimelineSegment segment;
    segment.id = "g" + id;
    scene.timeline.segments.emplace(segment.id, segment);
    p.scenes.emplace(id, scene);
    Media media;
    media.id = "m" + id;
    p.medias.emplace(media.id, media);
    ProjectSource source;
    source.id = "s" + id;
    p.sources.emplace(source.id, source);
    Advice advice;
    advice.id = "a" + id;
    p.advices.emplace(advice.id, advice);
  }
  return p;
}

TEST(StableText, TheSameProjectBuiltInTwoOrdersWritesTheSameText) {
  const Project forward = project_in_order({"1", "2", "3", "4"});
  const Project backward = project_in_order({"4", "2", "3", "1"});
  // Establishes that the projects are equal by value; the text checks below then show that equal
  // values also write equal bytes.
  EXPECT_EQ(forward, backward);
  // Declaration order fixes the order of a record's fields but not that of map entries. If entries
  // were written as inserted, one text would run 1, 2, 3, 4 and the other 4, 2, 3, 1.
  EXPECT_EQ(to_text(forward), to_text(backward));
  EXPECT_EQ(value_text(forward), value_text(backward));
  // Read back from the other form, the text is still the same.
  EXPECT_EQ(to_text(json_reader::from_str<Project>(value_text(backward))), to_text(forward));
  // As the commands that carry it.
  EXPECT_EQ(to_text(CommandKind(CommandKind::ProjectCreate{forward})),
            to_text(CommandKind(CommandKind::ProjectCreate{backward})));
}

// ---------------------------------------------------------------------------------------
// Equality.

TEST(Equality, FloatsOptionalsMapsAndLists) {
  using P = TimelinePosition;
  // Floats follow the IEEE rules and not their bits or their text: NaN differs from itself, and
  // the two zeros are equal although they print differently.
  EXPECT_NE(P{P::Absolute{kNaN}}, P{P::Absolute{kNaN}});
  EXPECT_EQ(P{P::Absolute{0.0}}, P{P::Absolute{-0.0}});
  // There is no tolerance. Doubles near 1.0 lie about 2.2e-16 apart, so adding 1e-15 gives a
  // different number.
  EXPECT_NE(P{P::Absolute{1.0}}, P{P::Absolute{1.0 + 1e-15}});

  const CommandKind nan{CommandKind::RequestPlaybackSeek{kNaN}};
  // The NaN rule holds through the union as well: a plain copy is already unequal to its source.
  // Code that uses equality to detect a change will see one every time.
  const CommandKind copy = nan;
  EXPECT_NE(copy, nan);
  EXPECT_EQ(CommandKind(CommandKind::RequestPlaybackSeek{-0.0}), CommandKind(CommandKind::RequestPlaybackSeek{0.0}));

  // Absent against present and empty.
  EXPECT_NE(CommandKind(CommandKind::RequestEventTrack{"e", std::nullopt}),
            CommandKind(CommandKind::RequestEventTrack{"e", std::map<std::string, std::string>{}}));
  // The same rule for a list: no selection at all differs from a selection of nothing.
  EXPECT_NE(CommandKind(CommandKind::ProjectTimelineSplit{P{P::Absolute{1.0}}, std::nullopt}),
            CommandKind(CommandKind::ProjectTimelineSplit{P{P::Absolute{1.0}}, std::vector<TimelineSelection>{}}));
  // Here the absent duration of a default clip is compared with a duration of zero.
  EXPECT_NE(Clip{}, ([] {
              Clip c;
              c.duration = 0.0;
              return c;
            }()));

  // Maps whatever their insertion order; lists in order.
  EXPECT_EQ(CommandKind(CommandKind::ProjectCreate{project_in_order({"1", "2", "3"})}),
            CommandKind(CommandKind::ProjectCreate{project_in_order({"3", "1", "2"})}));
  const TimelineSelection a{"s", "a"}, b{"s", "b"};
  // The same two selections in the other order make a different command, unlike the entries of a
  // map.
  EXPECT_NE(CommandKind(CommandKind::ProjectTimelineDelete{{a, b}, std::nullopt}),
            CommandKind(CommandKind::ProjectTimelineDelete{{b, a}, std::nullopt}));

  // Variants, texts, scopes.
  EXPECT_NE(ActiveScreen{ActiveScreen::Project{"x"}}, ActiveScreen{ActiveScreen::ProjectLoading{"x"}});
  EXPECT_NE(CommandKind(CommandKind::AdviceClose{"a"}), CommandKind(CommandKind::AdviceClose{"A"}));
  // Neither command has a payload, so only the alternative itself can tell them apart.
  EXPECT_NE(CommandKind(CommandKind::RequestUndo{}), CommandKind(CommandKind::RequestRedo{}));
  EXPECT_EQ(CommandKind(CommandKind::RequestUndo{}), CommandKind(CommandKind::RequestUndo{}));
  EXPECT_EQ(Scope{Scope::Root{}}, Scope{Scope::Root{}});
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside would split the macro's arguments.
  EXPECT_NE((Scope{Scope::Clip{ClipScope{"p", "t", "c", "s"}}}), (Scope{Scope::Clip{ClipScope{"p", "t", "c", "S"}}}));
}

TEST(Equality, TheEnvelopeComparesEveryMember) {
  const GenericCommand base = envelope(CommandKind::RequestUndo{});
  // Applies a change to a copy and compares in both directions, so it returns true only if neither
  // order finds the two equal.
  auto differs = [&](auto change) {
    GenericCommand other = base;
    change(other);
    return !(other == base) && !(base == other);
  };
  EXPECT_TRUE(differs([](GenericCommand& c) { c.transaction = 7; }));
  // Uses 0 so that a comparison which took zero for absent would fail.
  EXPECT_TRUE(differs([](GenericCommand& c) { c.interaction = 0; }));
  EXPECT_TRUE(differs([](GenericCommand& c) { c.source_window = 1; }));
  EXPECT_TRUE(differs([](GenericCommand& c) { c.scope = Scope{Scope::Root{}}; }));
  // The control case: an untouched copy must be equal. If it were not, the checks above would pass
  // whatever the change was.
  EXPECT_FALSE(differs([](GenericCommand&) {}));
}

// The id, the label and the flags are fixed, so two items made here can differ only in their
// command and their accelerator.
MenuItem menu_item(GenericCommand command, std::optional<MenuItemAccellerator> accelerator = std::nullopt) {
  return MenuItem::Item{"i", "Undo", true, true, false, std::move(command), std::move(accelerator)};
}

TEST(Equality, MenusActionsAndSourceSpecs) {
  const std::vector<MenuItem> shown{menu_item(envelope(CommandKind::RequestUndo{})), MenuItem::Separator{true, false}};
  // Compares with a separate copy, so the result has to come from the contents and not from both
  // sides being the same list.
  EXPECT_TRUE(list_eq(shown, std::vector<MenuItem>(shown)));
  // The shorter list matches as far as it goes; the length has to count as well.
  EXPECT_FALSE(list_eq(shown, {shown[0]}));

  // Only the scope of one item's command differs, or only its accelerator, or its payload.
  GenericCommand scoped = envelope(CommandKind::RequestUndo{});
  // The scope lies inside the command's envelope inside the item, so finding this difference takes
  // a comparison that goes all the way down.
  scoped.scope = Scope{Scope::Project{ProjectScope{"p"}}};
  EXPECT_FALSE(list_eq(shown, {menu_item(scoped), shown[1]}));
  MenuItemAccellerator z;
  z.key = "KeyZ";
  EXPECT_FALSE(list_eq(shown, {menu_item(envelope(CommandKind::RequestUndo{}), z), shown[1]}));
  const std::vector<MenuItem> seek{menu_item(envelope(CommandKind::RequestPlaybackSeek{1.0}))};
  EXPECT_FALSE(list_eq(seek, {menu_item(envelope(CommandKind::RequestPlaybackSeek{2.0}))}));
  // A menu that holds a NaN is never equal to a new one: it is rebuilt.
  const std::vector<MenuItem> nan{menu_item(envelope(CommandKind::RequestPlaybackSeek{kNaN}))};
  EXPECT_FALSE(list_eq(nan, std::vector<MenuItem>(nan)));

  const std::vector<NotificationAction> actions{
      NotificationAction{"Open", tavmir_serde::Box<GenericCommand>(envelope(CommandKind::RequestUndo{})), std::nullopt,
                         true}};
  EXPECT_TRUE(list_eq(actions, std::vector<NotificationAction>(actions)));
  std::vector<NotificationAction> without = actions;
  // Removes the command on one side only, so a present command is compared with an absent one
  // while the label and the flags still match.
  without[0].command.reset();
  EXPECT_FALSE(list_eq(actions, without));
  EXPECT_FALSE(list_eq(actions, {}));

  const SourceSpec cam{"cam", SourceConfiguration{SourceConfiguration::Camera{1280, 720, 30.0}}};
  const SourceSpec screen{"screen", SourceConfiguration{SourceConfiguration::Screen{}}};
  const std::vector<SourceSpec> specs{screen, cam};
  // The match sits second in the list, so the search has to go past the first entry.
  EXPECT_TRUE(contains(specs, cam));
  EXPECT_TRUE(contains(specs, SourceSpec{"screen", SourceConfiguration{SourceConfiguration::Screen{}}}));
  // The name and the kind of source are the same; only the region, set here and absent in the
  // list, makes the difference.
  EXPECT_FALSE(contains(specs, SourceSpec{"screen", SourceConfiguration{SourceConfiguration::Screen{
                                                        ScreenRegion{0, 0, 10, 10}}}}));
  EXPECT_FALSE(contains(specs, SourceSpec{"cam", std::nullopt}));
  // The frame rate is compared exactly: 29.97 is not taken for 30.0.
  EXPECT_FALSE(contains(specs, SourceSpec{"cam", SourceConfiguration{SourceConfiguration::Camera{1280, 720, 29.97}}}));
  EXPECT_FALSE(contains({}, cam));
}

// ---------------------------------------------------------------------------------------
// Bytes that are not UTF-8 in a store value never stop a writer: they come out as U+FFFD,
// and the text reads back.

TEST(Utf8, InvalidBytesInCommandsAreReplacedNotThrown) {
  // The literal is in two parts because a hex escape takes every hex digit that follows, and "b"
  // is one: unsplit, it would read as \xffb. The byte FF never occurs in UTF-8, and C3 opens a
  // two-byte sequence that the end of the string cuts off.
  const std::string bad = "a\xff" "b\xc3";  // a stray byte and a cut sequence
  Notification notification;
  notification.title = bad;
  // The same bytes go into the title, the action's label and the text of the boxed command, so
  // nested values are covered along with the outer ones.
  notification.actions.push_back(NotificationAction{
      bad, tavmir_serde::Box<GenericCommand>(envelope(CommandKind::AdviceClose{bad})), std::nullopt, std::nullopt});
  Menu menu;
  menu.items.push_back(MenuItem::Submenu{bad, true, true, true, {menu_item(envelope(CommandKind::AdviceClose{bad}))}});
  // The third command puts the bytes into a map key as well as its value; keys have to be replaced
  // too.
  for (const CommandKind& command :
       {CommandKind(CommandKind::NotificationCreate{notification}), CommandKind(CommandKind::RequestContextMenuShow{menu}),
        CommandKind(CommandKind::RequestEventTrack{"e", std::map<std::string, std::string>{{bad, bad}}})}) {
    std::string text, value;
    ASSERT_NO_THROW(text = to_text(command));
    ASSERT_NO_THROW(value = command_value(command));
    for (const std::string& form : {text, value}) {
      EXPECT_EQ(form.find('\xff'), std::string::npos) << form;
      // EF BF BD is U+FFFD in UTF-8. Each bad sequence becomes one replacement and the letters
      // around it stay, so the four bytes come out as a, U+FFFD, b, U+FFFD.
      EXPECT_NE(form.find("a\xef\xbf\xbd" "b\xef\xbf\xbd"), std::string::npos) << form;
      EXPECT_NO_THROW(json_reader::from_str<CommandKind>(form)) << form;
    }
    // The debug form is text of another kind, so it is checked separately for accepting the same
    // bytes.
    EXPECT_NO_THROW(debug_string(command));
  }
}

// ---------------------------------------------------------------------------------------
// Debug forms.

TEST(DebugForms, OneLine) {
  Scene scene;
  scene.id = "s";
  scene.seq.value = "a0";
  Clip clip;
  clip.id = "c";
  clip.duration = 2.5;
  Notification notification;
  notification.id = "n";
  notification.actions.push_back(NotificationAction{
      "Undo", tavmir_serde::Box<GenericCommand>(envelope(CommandKind::RequestUndo{})), std::nullopt, true});
  struct Case {
    std::string got;
    std::string_view expected;
  };
  // The shapes to keep: a wrapped value stands in parentheses, named fields in braces, and a name
  // without fields stands alone; optionals print as Some(...) or None. The scene is cut to its
  // first 44 characters, which end right after "name: None", so its later fields are not compared.
  const Case cases[] = {
      {debug_string(Scope{Scope::Clip{ClipScope{"p", "t", "c", "s"}}}),
       R"(Clip(ClipScope { project_id: "p", take_id: "t", clip_id: "c", scene_id: "s" }))"},
      {debug_string(Scope{Scope::Root{}}), "Root(RootScope)"},
      {debug_string(Scope{Scope::Settings{}}), "Settings(SettingsScope)"},
      {debug_string(scene.seq), R"(LSeq("a0"))"},
      {debug_string(scene).substr(0, 44), R"(Scene { id: "s", seq: LSeq("a0"), name: None)"},
      {debug_string(clip), R"(Clip { id: "c", media: "", source: "", start_offset: 0.0, duration: Some(2.5) })"},
      {debug_string(MediaStatus{MediaStatus::Recovering{0.5}}), "Recovering { progress: 0.5 }"},
      {debug_string(MediaStatus{MediaStatus::Ready{}}), "Ready"},
      {debug_string(SourceConfiguration{SourceConfiguration::Screen{}}), "Screen { region: None }"},
      {debug_string(LayoutKind{LayoutKind::Custom{}}), "Custom { sources: [] }"},
      {debug_string(WizardDialog{}), "WizardDialog"},
      {debug_string(notification.actions),
       R"([NotificationAction { label: "Undo", command: Some(GenericCommand { kind: RequestUndo, scope: None, )"
       R"(transaction: None, interaction: None, source_window: None }), close: None, delete: Some(true) }])"},
      {debug_string(CommandKind(CommandKind::RequestEventTrack{"e", std::map<std::string, std::string>{{"k", "v"}}})),
       R"(RequestEventTrack { name: "e", params: Some({"k": "v"}) })"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(DebugForms, MultiLine) {
  Take take;
  take.id = "t";
  take.started_at = 1.0;
  Clip clip;
  clip.id = "c";
  clip.duration = 2.5;
  take.clips.emplace("c", clip);
  // Every level indents by four spaces, and the last entry of a block also ends with a comma.
  // Some(...) opens a block of its own around its value, while None stays on the field's line.
  EXPECT_EQ(tavmir_serde::debug_string_multiline(take),
            "Take {\n"
            "    id: \"t\",\n"
            "    name: None,\n"
            "    started_at: 1.0,\n"
            "    ended_at: None,\n"
            "    clips: {\n"
            "        \"c\": Clip {\n"
            "            id: \"c\",\n"
            "            media: \"\",\n"
            "            source: \"\",\n"
            "            start_offset: 0.0,\n"
            "            duration: Some(\n"
            "                2.5,\n"
            "            ),\n"
            "        },\n"
            "    },\n"
            "}");
  // An empty list stays on its line as [] and does not open a block.
  EXPECT_EQ(tavmir_serde::debug_string_multiline(LayoutKind{LayoutKind::Custom{}}), "Custom {\n    sources: [],\n}");
  EXPECT_EQ(tavmir_serde::debug_string_multiline(std::vector<int>{1, 2}), "[\n    1,\n    2,\n]");
  EXPECT_EQ(tavmir_serde::debug_string_multiline(Scope{Scope::Root{}}), "Root(\n    RootScope,\n)");
  EXPECT_EQ(tavmir_serde::debug_string_multiline(MediaStatus{MediaStatus::Ready{}}), "Ready");
  // The one-line form is untouched by a multi-line one made before it.
  EXPECT_EQ(debug_string(std::vector<int>{1, 2}), "[1, 2]");
}

TEST(DebugForms, TheTokenAndTheDeepLinkAreNeverShown) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.secret";
  const std::string link = "tavmir://auth/" + token;
  const std::string authorize = debug_string(CommandKind(CommandKind::RequestAccountAuthorize{token}));
  // A different token of another length gives the same text, so neither the value nor its length
  // shows.
  EXPECT_EQ(authorize, debug_string(CommandKind(CommandKind::RequestAccountAuthorize{"x"})));
  EXPECT_EQ(authorize.find("secret"), std::string::npos) << authorize;
  // rfind with position 0 can match only at the start, so this tests a prefix: the field's name is
  // still printed and only its value is held back.
  EXPECT_EQ(authorize.rfind("RequestAccountAuthorize { token: ", 0), 0u) << authorize;
  const std::string open = debug_string(CommandKind(CommandKind::RequestDeepLinkOpen{link}));
  // An empty link prints like a full one, so the output does not even tell whether there was a
  // link.
  EXPECT_EQ(open, debug_string(CommandKind(CommandKind::RequestDeepLinkOpen{""})));
  EXPECT_EQ(open.find("tavmir://"), std::string::npos) << open;
  EXPECT_EQ(open.rfind("RequestDeepLinkOpen { url: ", 0), 0u) << open;
  // Nested inside a notification's action and in the multi-line form, too.
  Notification notification;
  notification.actions.push_back(NotificationAction{
      "Sign in", tavmir_serde::Box<GenericCommand>(envelope(CommandKind::RequestAccountAuthorize{token})),
      std::nullopt, std::nullopt});
  // Puts the token three levels down, in a boxed command of an action of a notification, where the
  // outer records' printers have to pass the hiding on.
  const CommandKind create{CommandKind::NotificationCreate{notification}};
  EXPECT_EQ(debug_string(create).find("secret"), std::string::npos);
  EXPECT_EQ(tavmir_serde::debug_string_multiline(create).find("secret"), std::string::npos);
  // The wire form still carries it.
  EXPECT_NE(to_text(create).find(token), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The type-erased writer.

// Records the calls it receives; fails the call numbered `fail_at` (from 0).
class CallLog final : public tavmir_serde::ValueWriter, tavmir_serde::RecordWriter {
 public:
  // The default of -1 never equals a number of calls, so such a log accepts everything.
  explicit CallLog(int fail_at = -1) : fail_at_(fail_at) {}
  std::vector<std::string> calls;

  bool write_bool(bool v) override { return call(v ? "bool true" : "bool false"); }
  bool write_i32(std::int32_t v) override { return call("i32 " + std::to_string(v)); }
  bool write_f64(double v) override { return call("f64 " + std::to_string(v)); }
  bool write_str(std::string_view v) override { return call("str " + std::string(v)); }
  bool write_none() override { return call("none"); }
  // A nested value is turned into compact JSON text and not walked through this interface, so it
  // takes part in a single entry of the log.
  bool write_some(tavmir_serde::ValueRef v) override { return call("some " + text(v)); }
  bool write_newtype(std::string_view name, tavmir_serde::ValueRef v) override {
    return call("newtype " + std::string(name) + " " + text(v));
  }
  // Returns the log itself as the record's writer, so fields and finish land in the same list as
  // the opening call. Null tells the caller that the record was refused.
  tavmir_serde::RecordWriter* begin_record(std::string_view name, std::size_t n) override {
    return call("record " + std::string(name) + " " + std::to_string(n)) ? this : nullptr;
  }
  // Lists and maps are refused at the root without an entry in the log. As fields they still work,
  // since those go through text().
  tavmir_serde::SequenceWriter* begin_sequence(std::size_t) override { return nullptr; }
  tavmir_serde::MapWriter* begin_map(std::size_t) override { return nullptr; }
  std::string error_text() const override { return "refused at call " + std::to_string(fail_at_); }
  bool write_field(std::string_view key, tavmir_serde::ValueRef v) override {
    return call(std::string(key) + "=" + text(v));
  }
  bool finish() override { return call("finish"); }

 private:
  // The reference pairs a pointer to the value with a table of functions for its type; the table's
  // text writer is what turns the untyped pointer into JSON.
  static std::string text(tavmir_serde::ValueRef v) {
    tavmir_serde::TextWriter w;
    v.ops->write_text(v.value, w);
    return w.take();
  }
  // The number of a call is the count of entries before it. A refused call adds none, so the count
  // stays at `fail_at_` and every later call is refused too.
  bool call(std::string c) {
    if (static_cast<int>(calls.size()) == fail_at_) return false;
    calls.push_back(std::move(c));
    return true;
  }
  int fail_at_;
};

TEST(ErasedWriter, RecordsAndUnionsInDeclarationOrder) {
  Take take;
  take.id = "t";
  take.started_at = 1.5;
  CallLog r;
  // The raw form reports failure through its result, while write_erased throws.
  ASSERT_TRUE(tavmir_serde::write_erased_raw(take, r));
  // The field count is announced before any field arrives. Absent members and the empty map are
  // sent too, so all five fields follow.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"record Take 5", "id=\"t\"", "name=null", "started_at=1.5",
                                               "ended_at=null", "clips={}", "finish"}));

  CallLog position;
  tavmir_serde::write_erased(TimelinePosition{TimelinePosition::Relative{"s", 2.0}}, position);
  // A union is one record under the union's name, with "kind" as its first field: the tag and two
  // members make the count 3.
  EXPECT_EQ(position.calls, (std::vector<std::string>{"record TimelinePosition 3", "kind=\"Relative\"",
                                                      "scene_id=\"s\"", "scene_time=2.0", "finish"}));
  CallLog tool;
  tavmir_serde::write_erased(TimelineTool::Cut, tool);
  // An enum takes the same shape as a union without members, a record whose only field is its
  // kind.
  EXPECT_EQ(tool.calls, (std::vector<std::string>{"record TimelineTool 1", "kind=\"Cut\"", "finish"}));
  CallLog seq;
  tavmir_serde::write_erased(tavmir_store_core::sequence::LSeq{"a0"}, seq);
  EXPECT_EQ(seq.calls, (std::vector<std::string>{"newtype LSeq \"a0\""}));
  CallLog none;
  tavmir_serde::write_erased(std::optional<Clip>{}, none);
  EXPECT_EQ(none.calls, (std::vector<std::string>{"none"}));
}

TEST(ErasedWriter, TheFirstFailureStopsTheWrite) {
  Take take;
  // Calls count from 0: the record is 0, id is 1, name is 2, so the refused call is the field
  // started_at.
  CallLog r(3);
  EXPECT_FALSE(tavmir_serde::write_erased_raw(take, r));
  EXPECT_EQ(r.calls.size(), 3u);  // nothing after the refused field, no finish
  CallLog again(3);
  try {
    tavmir_serde::write_erased(take, again);
    FAIL() << "written";
  } catch (const DecodeError& e) {
    // The exception carries the writer's own error_text, so a writer decides what the caller gets
    // to read.
    EXPECT_EQ(e.message(), "refused at call 3");
  }
}

TEST(ErasedWriter, JsonGivesTheCompactTextOfEveryRecord) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    arbitrary::Gen g(seed);
    g.wide = seed % 2 == 0;
    const Project project = arbitrary::make<Project>(g);
    tavmir_serde::TextWriter out;
    tavmir_serde::JsonValueWriter w(out);
    tavmir_serde::write_erased(project, w);
    // The type-erased route and the direct one must produce the same bytes, field order and map
    // order included.
    EXPECT_EQ(out.text(), to_text(project));
  }
  const SceneTimelineSegmentKind layout{SceneTimelineSegmentKind::Layout{}};
  tavmir_serde::TextWriter out;
  tavmir_serde::JsonValueWriter w(out);
  tavmir_serde::write_erased(layout, w);
  EXPECT_EQ(out.text(), R"({"kind":"Layout","layout_kind":null})");

  // Lists, maps and optional values through the interface itself.
  auto json = [](const auto& v) {
    tavmir_serde::TextWriter text;
    tavmir_serde::JsonValueWriter writer(text);
    tavmir_serde::write_erased(v, writer);
    return text.take();
  };
  EXPECT_EQ(json(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(json(std::map<std::string, Clip>{}), "{}");
  // A present NaN and an absent value both end up as null, so the text does not tell them apart.
  EXPECT_EQ(json(std::optional<double>(kNaN)), "null");
  EXPECT_EQ(json(std::optional<std::int32_t>()), "null");

  // One value at the root; a second one has no place.
  EXPECT_THROW(tavmir_serde::write_erased(true, w), DecodeError);
  EXPECT_EQ(w.error_text(), "expected value");
  // The refused value left nothing behind: the text is still the one complete record written
  // before it.
  EXPECT_EQ(out.text(), R"({"kind":"Layout","layout_kind":null})");
}

// ---------------------------------------------------------------------------------------
// Readers into holders.

TEST(Holders, TheEnvelopeOwnedAndThePatchShared) {
  const std::string text = R"({"kind":{"kind":"request.undo"},"transaction":1,"Interaction":2,"source-window":3,)"
                           R"("sourceWindow":4,"interactions":5,"interaction_":6,"xnteraction":7})";
  // Only "transaction" is a real member. The other keys are near misses in case, separator or a
  // single letter, some of the same length as the true name, and have to be skipped without
  // filling interaction or source_window.
  const std::unique_ptr<GenericCommand> owned = tavmir_serde::owned_from_value<GenericCommand>(parse_value(text));
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, ([] {
              GenericCommand c = envelope(CommandKind::RequestUndo{});
              c.transaction = 1;
              return c;
            }()));
  // The kind is the one member that has to be there: the text above has no scope and is read,
  // while this one has no kind and fails.
  EXPECT_THROW(tavmir_serde::owned_from_value<GenericCommand>(parse_value(R"({"scope":null})")), DecodeError);

  const std::shared_ptr<const GenericPatch> shared = tavmir_serde::shared_from_value<GenericPatch>(
      parse_value(R"({"kind":{"__patch_kind":"Teleprompter","font_size":3},"scope":{"kind":"Teleprompter"}})"));
  ASSERT_NE(shared, nullptr);
  // The caller is the only owner; the reader has kept no reference of its own.
  EXPECT_EQ(shared.use_count(), 1);
  // The integer 3 of the input is read into a float member, so it is written back as 3.0.
  EXPECT_EQ(to_text(*shared),
            R"({"kind":{"__patch_kind":"Teleprompter","font_size":3.0},"scope":{"kind":"Teleprompter"}})");
  // A patch that cannot be decoded throws; the caller does not get a null pointer to check for.
  EXPECT_THROW(tavmir_serde::shared_from_value<GenericPatch>(parse_value(R"({"kind":{"__patch_kind":"Nope"}})")),
               DecodeError);
}

}  // namespace wire_forms_test
