// The menu manager against native menus that record every edit: edits by difference,
// submenus kept in place, the rebuild after a failed edit, context menus and shortcuts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_log/capture.hpp"
#include <algorithm>
#include "tavmir_window_host/menu.hpp"

namespace tavmir_window::menu {
namespace menu_test {

using Log = std::vector<std::string>;

// Whether the menu code logged a line holding `text`; takes its lines.
bool logged(std::string_view text) {
  // Taking removes the lines from the sink, so a second call only finds what was logged after the
  // first. Tests empty the sink beforehand to shut out lines from earlier ones.
  auto lines = tavmir_test_log::sink().take("tavmir_window::menu");
  return std::any_of(lines.begin(), lines.end(),
                     [&](const auto& l) { return l.message.find(text) != std::string::npos; });
}

// One log and one failure countdown for all menus of a test, so edits to different menus appear in
// the order they were made.
struct Recorder {
  Log log;
  // Counts the inserts that still succeed: with 2, two go through and the third throws. Inserts
  // into submenus count as well.
  int inserts_before_failure = -1;  // -1: never fail
  bool keep_failing = false;        // else only that one insert fails
  void count_insert() {
    if (inserts_before_failure == 0) {
      // Back to never failing before the throw, so that the rebuild which follows a failed update
      // can succeed.
      if (!keep_failing) inserts_before_failure = -1;
      throw tavmir::Error("insert refused");
    }
    if (inserts_before_failure > 0) --inserts_before_failure;
  }
};

struct Entry : NativeEntry {
  Entry(EntryKind k, std::string t) : kind_(k), text(std::move(t)) {}
  EntryKind kind() const override { return kind_; }
  EntryKind kind_;
  std::string text;
  std::optional<NativeAccelerator> accelerator;
};

// The container half of the fake menus. The virtual base lets Sub and Menu combine a List with a
// native interface and still be one container, whose edits all land here.
class List : public virtual NativeContainer {
 public:
  List(Recorder& r, std::string name) : recorder(r), name(std::move(name)) {}
  // Goes through insert, so an append is logged with its position and can be made to fail like any
  // other insert.
  void append(std::shared_ptr<NativeEntry> e) override { insert(std::move(e), entries.size()); }
  void insert(std::shared_ptr<NativeEntry> e, std::size_t p) override {
    // Must come first: a refused insert then leaves neither a log line nor an entry.
    recorder.count_insert();
    recorder.log.push_back(name + " +" + std::to_string(p) + " " + text_of(*e));
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(p), std::move(e));
  }
  void remove_at(std::size_t p) override {
    // Logged before the range check, so a removal at a wrong position still shows up in the
    // compared log.
    recorder.log.push_back(name + " -" + std::to_string(p));
    if (p < entries.size()) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(p));
  }
  std::vector<std::shared_ptr<NativeEntry>> items() const override { return entries; }
  static std::string text_of(const NativeEntry& e);
  // The tree as text: "A,B[C,D]".
  std::string shape() const;

  Recorder& recorder;
  std::string name;
  std::vector<std::shared_ptr<NativeEntry>> entries;
};

struct Sub : NativeSubmenu, List {
  // The label is copied into the List as its name before it is moved into `text`, as bases are
  // initialised before members. Edits are therefore logged under the label, and the submenus of
  // both menus log under the same one.
  Sub(Recorder& r, std::string t, bool e) : List(r, t), text(std::move(t)), enabled(e) {}
  void set_enabled(bool e) override {
    enabled = e;
    recorder.log.push_back(name + " enabled=" + (e ? "1" : "0"));
  }
  std::string text;
  bool enabled;
};

std::string List::text_of(const NativeEntry& e) {
  // The cast to Entry is valid only because the factories in Recording make nothing but Sub and
  // Entry. Another kind of entry needs its own branch here.
  if (auto* s = dynamic_cast<const Sub*>(&e)) return s->text;
  return static_cast<const Entry&>(e).text;
}

std::string List::shape() const {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ",";
    out += text_of(*e);
    if (auto* s = dynamic_cast<const Sub*>(e.get())) out += "[" + s->shape() + "]";
  }
  return out;
}

struct Menu : NativeMenu, List {
  using List::List;
  void attach_to_window(GtkWindow*) override { recorder.log.push_back(name + " init"); }
  void show_popup_for_window(GtkWindow*) override { recorder.log.push_back(name + " shown " + shape()); }
};

struct Recording : NativeMenus {
  Recorder recorder;
  int menus = 0;
  std::unique_ptr<NativeMenu> new_menu() override {
    // Names go by order of creation: the manager makes its primary menu first and its secondary
    // next, and each later menu, such as a context menu, is "C".
    static const char* names[] = {"P", "S", "C"};
    return std::make_unique<Menu>(recorder, names[std::min(menus++, 2)]);
  }
  // Only the text and the accelerator are kept. The enabled flag is dropped, so no test can read
  // it back from an entry.
  std::shared_ptr<NativeEntry> new_item(std::string t, bool, std::optional<NativeAccelerator> a, std::string) override {
    auto e = std::make_shared<Entry>(EntryKind::Normal, std::move(t));
    e->accelerator = std::move(a);
    return e;
  }
  std::shared_ptr<NativeEntry> new_check(std::string t, bool, bool, std::optional<NativeAccelerator> a,
                                         std::string) override {
    auto e = std::make_shared<Entry>(EntryKind::Check, std::move(t));
    e->accelerator = std::move(a);
    return e;
  }
  std::shared_ptr<NativeSubmenu> new_submenu(std::string t, bool e) override {
    return std::make_shared<Sub>(recorder, std::move(t), e);
  }
  std::shared_ptr<NativeEntry> new_predefined(PredefinedKind k, std::optional<std::string> t) override {
    return std::make_shared<Entry>(EntryKind::Predefined, k == PredefinedKind::Separator ? "-" : t.value_or("?"));
  }
};

// The id doubles as the label, so logs and shapes show ids. The two flags say whether the primary
// and the secondary menu list the item.
WindowMenuItem item(std::string id, bool primary = true, bool secondary = true,
                    std::optional<MenuItemAccellerator> accelerator = std::nullopt, bool enabled = true) {
  return {WindowMenuItem::Item{id, id, enabled, primary, secondary, std::move(accelerator)}};
}
WindowMenuItem sub(std::string label, MenuItems items, bool enabled = true) {
  return {WindowMenuItem::Submenu{std::move(label), enabled, true, true, std::move(items)}};
}
// Sets ctrl alone. The modifiers left empty must not be held for a shortcut to match.
MenuItemAccellerator ctrl(std::string key) { return {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, key}; }

struct MenuFixture : ::testing::Test {
  // Members are initialised in the order they are declared, and that order matters: the receiver
  // subscribes to `events`, and the manager takes both `native` and `events`.
  MenuFixture() : native(std::make_shared<Recording>()), events(16), rx(events.subscribe()), manager(native, events) {}
  // Empties the log as it reads it, so each expectation covers only the edits since the last call.
  Log take() { return std::exchange(native->recorder.log, {}); }
  Menu& primary() { return dynamic_cast<Menu&>(manager.primary_menu()); }
  Menu& secondary() { return dynamic_cast<Menu&>(manager.secondary_menu()); }
  std::vector<std::string> clicks() {
    std::vector<std::string> out;
    // Drains the receiver, so clicks never carry over to the next check. Events of other kinds are
    // dropped.
    while (auto e = rx.try_recv())
      if (auto* c = std::get_if<manager::MenuClicked>(&*e)) out.push_back(c->id);
    return out;
  }

  std::shared_ptr<Recording> native;
  tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events;
  tavmir_async::broadcast::Receiver<manager::WindowManagerEvent> rx;
  MenuManager manager;
};

TEST_F(MenuFixture, UpdatesEditOnlyWhatChanged) {
  // "b" is in the primary menu only, so every later item has a different position in each menu.
  manager.update({item("a"), item("b", true, false), sub("File", {item("x"), item("y")}), item("c")});
  EXPECT_EQ(primary().shape(), "a,b,File[x,y],c");
  EXPECT_EQ(secondary().shape(), "a,File[x,y],c");
  take();

  // Equal model: nothing is touched.
  manager.update(manager.items());
  EXPECT_EQ(take(), Log{});

  // A submenu whose children changed keeps its entry; a changed item is built anew in place.
  manager.update({item("a"), item("b", true, false), sub("File", {item("x"), item("z")}), item("c")});
  // The first pair is the primary menu's File and the second the secondary's. No "P" or "S" line
  // appears, which proves that the submenu entry itself stayed where it was.
  EXPECT_EQ(take(), (Log{"File -1", "File +1 z", "File -1", "File +1 z"}));
  manager.update({item("a"), item("b", true, false), sub("File", {item("x"), item("z")}),
                  item("c", true, true, ctrl("KeyC"))});
  // Only the accelerator of "c" changed, yet that is enough to replace it. It sits at 3 in the
  // primary menu and at 2 in the secondary, which lacks "b".
  EXPECT_EQ(take(), (Log{"P -3", "P +3 c", "S -2", "S +2 c"}));
  EXPECT_EQ(primary().shape(), "a,b,File[x,z],c");
  EXPECT_EQ(secondary().shape(), "a,File[x,z],c");

  // A kept submenu takes its new enabled state.
  manager.update({item("a"), item("b", true, false), sub("File", {item("x"), item("z")}, false),
                  item("c", true, true, ctrl("KeyC"))});
  EXPECT_EQ(take(), (Log{"File enabled=0", "File enabled=0"}));
}

TEST_F(MenuFixture, AHugeMenuIsReplacedWholeAndStillEndsRight) {
  // Past the diff's bound the old items all go and the new ones all come.
  MenuItems before;
  MenuItems after;
  for (int i = 0; i < 2500; ++i) {
    before.push_back(item("a" + std::to_string(i)));
    // Every even item is the same in both models. An ordinary difference would keep those 1250
    // entries, so the log's size tells which way was taken.
    after.push_back(item(i % 2 == 0 ? "a" + std::to_string(i) : "b" + std::to_string(i)));
  }
  manager.update(before);
  take();
  manager.update(after);
  const Log log = take();
  // 2500 removals and 2500 inserts for each of the two menus make 10000 lines.
  EXPECT_EQ(log.size(), 4u * 2500u);  // every item removed and inserted, in both menus
  std::string expected;
  for (int i = 0; i < 2500; ++i) {
    expected += std::string(i ? "," : "") + (i % 2 == 0 ? "a" : "b") + std::to_string(i);
  }
  EXPECT_EQ(primary().shape(), expected);
}

TEST_F(MenuFixture, NeighbouringChangedSubmenusAreRebuilt) {
  manager.update({item("a"), sub("Edit", {item("x")}), sub("View", {item("y")})});
  take();
  manager.update({item("a"), sub("Edit", {item("x2")}), sub("View", {item("y2")})});
  // Unlike a single changed submenu, two in a row are not edited in place. Both removals are at 1
  // because View moves up once Edit is gone, and each new submenu is filled before it is inserted.
  EXPECT_EQ(take(), (Log{"P -1", "P -1", "Edit +0 x2", "P +1 Edit", "View +0 y2", "P +2 View", "S -1", "S -1", "Edit +0 x2",
                     "S +1 Edit", "View +0 y2", "S +2 View"}));
  EXPECT_EQ(primary().shape(), "a,Edit[x2],View[y2]");
}

TEST_F(MenuFixture, FailedUpdateRebuildsTheStoredModel) {
  const MenuItems first{item("a"), item("b"), item("c")};
  manager.update(first);
  take();
  // The primary menu takes the new model; the secondary fails midway.
  native->recorder.inserts_before_failure = 2;
  EXPECT_THROW(manager.update({item("a"), item("x"), item("y"), item("c")}), tavmir::Error);
  EXPECT_EQ(manager.items(), first);
  EXPECT_EQ(primary().shape(), "a,b,c");
  EXPECT_EQ(secondary().shape(), "a,b,c");
  // The next difference is taken from what the menus really show.
  take();
  manager.update({item("a"), item("c")});
  // A single removal in each menu shows that the difference started from a,b,c. Taken from the
  // refused model it would have touched "x" and "y".
  EXPECT_EQ(take(), (Log{"P -1", "S -1"}));
  EXPECT_EQ(secondary().shape(), "a,c");

  // When even the rebuild fails the menu is left empty and later filled from nothing.
  native->recorder.inserts_before_failure = 0;
  // The rebuild is refused as well now, which leaves nothing to fall back on.
  native->recorder.keep_failing = true;
  EXPECT_THROW(manager.update({item("q")}), tavmir::Error);
  native->recorder.inserts_before_failure = -1;
  EXPECT_EQ(primary().shape(), "");
  // This equals the last model that was accepted, and still the menus must be filled. The
  // difference has to start from what a menu shows, here nothing, and not from the stored items.
  manager.update({item("a"), item("c")});
  EXPECT_EQ(primary().shape(), "a,c");
  EXPECT_EQ(secondary().shape(), "a,c");
}

TEST_F(MenuFixture, AcceleratorsAndEntries) {
  tavmir_test_log::sink().take();
  // Accelerator keys are code names such as "KeyS"; a bare "S" does not parse.
  auto bad = ctrl("S");
  manager.update({item("save", true, true, ctrl("KeyS")), item("odd", true, true, bad),
                  {WindowMenuItem::Separator{true, false}},
                  {WindowMenuItem::Builtin{BuiltinMenuItem::Copy, "Copy", true, true, false}}});
  auto entries = primary().items();
  ASSERT_EQ(entries.size(), 4u);
  auto* save = dynamic_cast<Entry*>(entries[0].get());
  ASSERT_TRUE(save->accelerator);
  EXPECT_EQ(*save->accelerator, (NativeAccelerator{false, false, false, true, tavmir_menu::KeyCode::KeyS}));
  // A bad key costs the item its native accelerator only. The entry is still made and listed.
  EXPECT_FALSE(dynamic_cast<Entry*>(entries[1].get())->accelerator);
  EXPECT_TRUE(logged("Failed to parse accelerator key: Unrecognized code"));
  EXPECT_EQ(primary().shape(), "save,odd,-,Copy");
  // The key that did not parse still matches a page's code byte for byte.
  manager.handle_shortcut(true, false, false, false, "S");
  EXPECT_EQ(clicks(), std::vector<std::string>{"odd"});
}

TEST_F(MenuFixture, ShortcutSearch) {
  MenuItemAccellerator shift_s = ctrl("KeyS");
  shift_s.shift = true;
  // The same shortcut is given to several items so that the search order and the skipping of
  // disabled ones decide the result.
  manager.update({
      item("hidden", false, false, ctrl("KeyH")),  // in no menu, still answers
      item("off", true, true, ctrl("KeyS"), false),
      sub("Disabled", {item("save", true, true, ctrl("KeyS")), item("save2", true, true, ctrl("KeyS"))}, false),
      {WindowMenuItem::Checkbox{"check", "Check", true, false, true, true, shift_s}},
  });
  struct Case {
    bool ctrl, shift, meta, alt;
    const char* code;
    std::vector<std::string> clicked;
  };
  // In the first case "off" is passed over because it is disabled itself, while the disabled
  // submenu does not keep its children from answering, and "save" comes before "save2". Modifiers
  // must match exactly: adding shift selects "check" and adding alt selects nothing. Codes are
  // compared with regard to case.
  const Case cases[] = {
      {true, false, false, false, "KeyS", {"save"}},  // disabled skipped, first match depth first
      {false, false, false, false, "KeyS", {}},       // "S" alone
      {true, false, false, false, "keys", {}},
      {true, true, false, false, "KeyS", {"check"}},
      {true, false, false, true, "KeyS", {}},
      {true, false, false, false, "KeyH", {"hidden"}},
  };
  for (const auto& c : cases) {
    manager.handle_shortcut(c.ctrl, c.shift, c.meta, c.alt, c.code);
    EXPECT_EQ(clicks(), c.clicked) << c.code << c.shift << c.alt;
  }
  // A checkbox match changes no check mark.
  EXPECT_EQ(manager.items()[3], (WindowMenuItem{WindowMenuItem::Checkbox{"check", "Check", true, false, true, true, shift_s}}));

  // No receiver left: the click cannot be published.
  tavmir_async::broadcast::Sender<manager::WindowManagerEvent> unheard(4);
  // Shares the fake menus but has its own sender, to which nobody subscribed. The match is found
  // as before, and the failure to publish reaches the caller.
  MenuManager lone(native, unheard);
  lone.update(manager.items());
  EXPECT_THROW(lone.handle_shortcut(true, false, false, false, "KeyS"), tavmir::Error);
}

TEST_F(MenuFixture, ContextMenusTakeEveryTopLevelItem) {
  WindowMenuItem inner = sub("More", {item("p", true, false), item("s", false, true)});
  manager.show_context_menu(nullptr, {item("none", false, false), inner});
  // The visibility flags are ignored at the top level, so "none" is listed, but they hold inside a
  // submenu, where the primary flag decides: "p" stays and "s" goes. The popup comes last, once
  // the menu is complete.
  EXPECT_EQ(take(), (Log{"C +0 none", "More +0 p", "C +1 More", "C shown none,More[p]"}));
  // A context menu that cannot be built is not shown.
  native->recorder.inserts_before_failure = 0;
  EXPECT_THROW(manager.show_context_menu(nullptr, {item("x")}), tavmir::Error);
  // The log is empty because the insert is refused before it is recorded, and no "shown" line
  // follows.
  EXPECT_EQ(take(), Log{});
}

TEST(MenuPlaceholder, KeepsTheModelButShowsNothing) {
  tavmir_test_log::sink().take();
  tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events(4);
  // Needed although the first half does not read it: without a receiver, publishing the click
  // below would throw.
  auto rx = events.subscribe();
  MenuManager manager(placeholder_menus(), events);
  manager.init_for_window(nullptr);
  EXPECT_TRUE(logged("Failed to initialize app menu for window: native menus are not available yet"));
  manager.update({item("save", true, true, ctrl("KeyS")), sub("File", {item("x")})});
  manager.update({item("save", true, true, ctrl("KeyS")), sub("File", {item("y")})});
  // The placeholder menus do hold entries, so updates by difference run on them without error.
  EXPECT_EQ(manager.primary_menu().items().size(), 2u);
  manager.handle_shortcut(true, false, false, false, "KeyS");
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<manager::MenuClicked>(*e).id, "save");
  manager.show_menu(nullptr);
  EXPECT_TRUE(logged("Unable to show menu: native menus are not available yet"));
  // Attaching and showing the app menu only log their failure, but a context menu was asked for by
  // a caller, who gets the error.
  EXPECT_THROW(manager.show_context_menu(nullptr, {item("x")}), tavmir::Error);
}

}  // namespace menu_test
}  // namespace tavmir_window::menu
