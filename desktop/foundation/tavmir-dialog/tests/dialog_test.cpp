// Real dialogs under an Xvfb with openbox: message boxes answered with keys that xdotool
// types or through their buttons, file choosers through GTK's own dialog found among the
// toplevels. The test's thread is GTK's main thread and pumps it while it waits.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async_glib/main_context.hpp"
#include "tavmir_dialog/file_dialog.hpp"
#include "tavmir_dialog/message_dialog.hpp"
#include "tavmir_test_support/display_leaks.hpp"
#include "tavmir_test_support/main_loop.hpp"
#include "tavmir_test_support/openbox.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return tavmir_test_support::kDisplayLeakSuppressions;
}

namespace tavmir_dialog {
namespace dialog_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavmir_test_support::pump_until;
using Kind = MessageChoice::Kind;

std::string g_skip;
std::unique_ptr<tavmir_async_glib::MainContextExecutor> g_main;

class Display : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<tavmir_test_support::Xvfb>("1280x1024x24");
    if (!xvfb_->display()) {
      g_skip = xvfb_->reason();
      return;
    }
    xvfb_->use();
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    wm_ = std::make_unique<tavmir_test_support::Openbox>();
    if (!wm_->running()) {
      g_skip = wm_->reason();
      return;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      g_skip = "GTK did not start";
      return;
    }
    g_main = std::make_unique<tavmir_async_glib::MainContextExecutor>();
  }
  void TearDown() override {
    g_main.reset();
    wm_.reset();
    xvfb_.reset();
  }

 private:
  std::unique_ptr<tavmir_test_support::Xvfb> xvfb_;
  std::unique_ptr<tavmir_test_support::Openbox> wm_;
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Display);

#define REQUIRE_DISPLAY() \
  if (!g_skip.empty()) GTEST_SKIP() << g_skip

GtkWidget* find_dialog(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (GTK_IS_DIALOG(l->data) && t != nullptr && title == t && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  }
  g_list_free(toplevels);
  return found;
}

GtkWidget* wait_for_dialog(const std::string& title) {
  GtkWidget* dialog = nullptr;
  pump_until([&] { return (dialog = find_dialog(title)) != nullptr; }, 10s);
  return dialog;
}

// The dialog has the keyboard once the window manager has given it the focus.
void key(GtkWidget* dialog, const char* name) {
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(dialog)); }, 10s)) << "no focus";
  auto r = tavmir_test_support::run({"xdotool", "key", name});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

template <typename R>
std::optional<R> answer(ThreadFuture<R>& future) {
  std::optional<R> got;
  pump_until([&] { return (got = future.try_get()).has_value(); }, 10s);
  return got;
}

std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> out;
  // The button row has no other accessor in GTK 3.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* row = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  G_GNUC_END_IGNORE_DEPRECATIONS
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(row));
  for (GList* l = buttons; l != nullptr; l = l->next)
    if (GTK_IS_BUTTON(l->data)) out.push_back(gtk_button_get_label(GTK_BUTTON(l->data)));
  g_list_free(buttons);
  return out;
}

TEST(MessageDialogs, EachButtonSetAnswersWithItsButtons) {
  REQUIRE_DISPLAY();
  struct Case {
    ButtonSet set;
    std::vector<std::string> buttons;
    const char* key;          // typed first; nullptr for none
    gint response;            // then the response, when the key left the box open
    std::optional<Kind> choice;
  };
  const Case cases[] = {
      {{ButtonSet::Ok{}}, {"_OK"}, "Return", 0, Kind::Ok},
      {{ButtonSet::OkCancel{}}, {"_OK", "_Cancel"}, "Escape", 0, Kind::Cancel},
      {{ButtonSet::OkCancel{}}, {"_OK", "_Cancel"}, nullptr, GTK_RESPONSE_OK, Kind::Ok},
      // Escape does not close a Yes/No box: only its buttons do.
      {{ButtonSet::YesNo{}}, {"_Yes", "_No"}, "Escape", GTK_RESPONSE_NO, Kind::No},
      {{ButtonSet::YesNoCancel{}}, {"_Yes", "_No", "_Cancel"}, nullptr, GTK_RESPONSE_CANCEL, Kind::Cancel},
      {{ButtonSet::CustomOkCancel{"Keep", "Drop"}}, {"_OK", "_Cancel"}, "Return", 0, Kind::Ok},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string title = "Box " + std::to_string(n++);
    SCOPED_TRACE(title);
    auto future = MessageDialog()
                      .set_title(title)
                      .set_text("Delete <b>%s</b>?")
                      .set_level(MessageSeverity::Warning)
                      .set_buttons(c.set)
                      .show(g_main->handle());
    GtkWidget* dialog = wait_for_dialog(title);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(button_labels(dialog), c.buttons);
    gchar* text = nullptr;
    GtkMessageType type{};
    g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
    EXPECT_STREQ(text, "Delete <b>%s</b>?");  // as given: no format, no markup
    g_free(text);
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    if (c.key != nullptr) key(dialog, c.key);
    if (c.response != 0) {
      if (c.key != nullptr) {
        // The key left the box open.
        for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
        EXPECT_FALSE(future.try_get());
        EXPECT_NE(find_dialog(title), nullptr);
      }
      gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    }
    auto got = answer(future);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, *c.choice);
    EXPECT_TRUE(pump_until([&] { return find_dialog(title) == nullptr; }, 10s));
  }
}

TEST(MessageDialogs, TwoOpenAtOnceAnswerInTheOrderTheUserChooses) {
  REQUIRE_DISPLAY();
  auto first = MessageDialog().set_title("First").set_buttons({ButtonSet::OkCancel{}}).show(g_main->handle());
  auto second = MessageDialog().set_title("Second").set_buttons({ButtonSet::YesNo{}}).set_system_modal(true).show(
      g_main->handle());
  GtkWidget* one = wait_for_dialog("First");
  GtkWidget* two = wait_for_dialog("Second");
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(two)) == FALSE);
  gtk_dialog_response(GTK_DIALOG(two), GTK_RESPONSE_YES);
  auto second_answer = answer(second);
  ASSERT_TRUE(second_answer);
  EXPECT_EQ(second_answer->kind, Kind::Yes);
  EXPECT_FALSE(first.try_get());
  gtk_dialog_response(GTK_DIALOG(one), GTK_RESPONSE_OK);
  auto first_answer = answer(first);
  ASSERT_TRUE(first_answer);
  EXPECT_EQ(first_answer->kind, Kind::Ok);
}

// The program closes a box as the user closes one, a Yes/No box too: it answers Cancel. A
// close asked before the box is shown closes it as it comes; after its answer, nothing.
TEST(MessageDialogs, ACloserClosesItsBoxWithCancel) {
  REQUIRE_DISPLAY();
  MessageCloser shown_closer;
  auto shown = MessageDialog().set_title("Closed").set_buttons({ButtonSet::YesNo{}}).set_closer(shown_closer).show(
      g_main->handle());
  ASSERT_NE(wait_for_dialog("Closed"), nullptr);
  shown_closer.close();
  auto closed = answer(shown);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, Kind::Cancel);
  EXPECT_TRUE(pump_until([] { return find_dialog("Closed") == nullptr; }, 10s));

  MessageCloser early;
  early.close();
  auto never = MessageDialog().set_title("Never").set_buttons({ButtonSet::YesNo{}}).set_closer(early).show(
      g_main->handle());
  auto not_shown = answer(never);
  ASSERT_TRUE(not_shown);
  EXPECT_EQ(not_shown->kind, Kind::Cancel);
  EXPECT_EQ(find_dialog("Never"), nullptr);

  MessageCloser late;
  auto answered = MessageDialog().set_title("Answered").set_buttons({ButtonSet::YesNo{}}).set_closer(late).show(
      g_main->handle());
  GtkWidget* box = wait_for_dialog("Answered");
  ASSERT_NE(box, nullptr);
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_YES);
  auto yes = answer(answered);
  ASSERT_TRUE(yes);
  EXPECT_EQ(yes->kind, Kind::Yes);
  late.close();
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
}

TEST(MessageDialogs, AwaitedFromATaskDroppedOrWithoutMainLoop) {
  REQUIRE_DISPLAY();
  // A task on another thread waits; the main thread answers.
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  auto handle = g_main->handle();
  auto job = runtime.spawn([](tavmir_async_glib::MainContextHandle main) -> tavmir_async::Task<MessageChoice> {
    auto future = MessageDialog().set_title("Awaited").show(main);
    co_return co_await std::move(future).wait();
  }(handle));
  GtkWidget* dialog = wait_for_dialog("Awaited");
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(pump_until([&] { return job.is_finished(); }, 10s));
  EXPECT_EQ(job.blocking_join().kind, Kind::Ok);

  // A dropped future leaves its box open; answering it later changes nothing.
  {
    auto dropped = MessageDialog().set_title("Dropped").show(g_main->handle());
  }
  GtkWidget* left = wait_for_dialog("Dropped");
  ASSERT_NE(left, nullptr);
  gtk_dialog_response(GTK_DIALOG(left), GTK_RESPONSE_OK);
  EXPECT_TRUE(pump_until([&] { return find_dialog("Dropped") == nullptr; }, 10s));

  // No main loop any more, or a box whose job fails: the asker learns at once that nothing
  // showed, never a Cancel that the user did not give.
  tavmir_async_glib::MainContextExecutor closed;
  auto gone = closed.handle();
  closed.close();
  auto none = MessageDialog().set_title("Never").set_buttons({ButtonSet::Ok{}}).show(gone);
  EXPECT_THROW(none.try_get(), tavmir_dialog::DialogNotShown);
  auto files = FileDialog().pick_files(gone);
  EXPECT_THROW(std::move(files).blocking_wait(), tavmir_dialog::DialogNotShown);
  auto failing = tavmir_dialog::ThreadFuture<int>::spawn(g_main->handle(), 0, [](tavmir_dialog::Reply<int>) {
    throw std::runtime_error("no display");
  });
  std::optional<int> answered;
  bool not_shown = false;
  ASSERT_TRUE(pump_until([&] {
    try {
      answered = failing.try_get();
    } catch (const tavmir_dialog::DialogNotShown&) {
      not_shown = true;
    }
    return not_shown || answered;
  }, 10s));
  EXPECT_TRUE(not_shown);
}

// The windows made while a test watches, by title: whether GTK asked for them to be mapped
// and how often the X server mapped them. Those titled "Held ..." start minimized, so that
// the window manager keeps them off screen as it does a box for another workspace, or GTK's
// own file chooser behind a portal's dialog.
struct Windows {
  Windows() {
    realize_ = g_signal_lookup("realize", GTK_TYPE_WIDGET);
    hook_ = g_signal_add_emission_hook(realize_, 0, on_realize, this, nullptr);
  }
  ~Windows() { g_signal_remove_emission_hook(realize_, hook_); }
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  static gboolean on_realize(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* object = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (!GTK_IS_WINDOW(object)) return TRUE;
    const char* title = gtk_window_get_title(GTK_WINDOW(object));
    if (title == nullptr) return TRUE;
    auto* self = static_cast<Windows*>(data);
    self->mapped[title];
    if (std::string_view(title).starts_with("Held ")) gtk_window_iconify(GTK_WINDOW(object));
    g_signal_connect(object, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer d) -> gboolean {
                       ++static_cast<Windows*>(d)->mapped[gtk_window_get_title(GTK_WINDOW(w))];
                       return FALSE;
                     }),
                     self);
    return TRUE;
  }

  std::map<std::string, int> mapped;  // by title: X map events

 private:
  guint realize_ = 0;
  gulong hook_ = 0;
};

// Runs GTK's main loop until nothing is left to do: every source that is due has run.
void settle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The show limit of the dialogs shown while it lives.
struct ShowLimit {
  explicit ShowLimit(std::chrono::milliseconds limit) { set_show_limit(limit); }
  ~ShowLimit() { set_show_limit(kShowLimit); }
};

// Past the show limit, a dialog that the desktop holds waits for the user, on screen or not:
// a box and a save dialog that reached the screen, and a box and a save dialog that the
// window manager keeps off screen (GTK's file chooser never mapped, as behind a portal). The
// limit is passed at once rather than waited out.
TEST(Dialogs, PastTheShowLimitADialogTheDesktopHoldsWaitsForTheUser) {
  REQUIRE_DISPLAY();
  Windows windows;
  ShowLimit limit(0ms);
  auto box = MessageDialog().set_title("Long box").set_buttons({ButtonSet::OkCancel{}}).show(g_main->handle());
  auto save = FileDialog().set_title("Long save").set_file_name("long.mp4").save_file(g_main->handle());
  auto held_box = MessageDialog().set_title("Held box").set_buttons({ButtonSet::YesNo{}}).show(g_main->handle());
  tavmir_test_support::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  auto held_save =
      FileDialog().set_title("Held save").set_directory(folder).set_file_name("held.mp4").save_file(g_main->handle());
  ASSERT_TRUE(pump_until([&] { return windows.mapped["Long box"] > 0 && windows.mapped["Long save"] > 0; }, 10s))
      << "on screen";
  for (const char* title : {"Held box", "Held save"}) ASSERT_NE(find_dialog(title), nullptr) << title;
  settle();
  for (const char* title : {"Long box", "Long save", "Held box", "Held save"}) {
    EXPECT_NE(find_dialog(title), nullptr) << title << ": closed as if it never showed";
  }
  EXPECT_FALSE(box.try_get());
  EXPECT_FALSE(save.try_get());
  EXPECT_FALSE(held_box.try_get());
  EXPECT_FALSE(held_save.try_get());

  gtk_dialog_response(GTK_DIALOG(find_dialog("Long box")), GTK_RESPONSE_OK);
  gtk_dialog_response(GTK_DIALOG(find_dialog("Long save")), GTK_RESPONSE_CANCEL);
  gtk_dialog_response(GTK_DIALOG(find_dialog("Held box")), GTK_RESPONSE_NO);
  GtkWidget* chooser = find_dialog("Held save");
  ASSERT_TRUE(pump_until([&] {
    gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    bool there = current != nullptr && folder == current;
    g_free(current);
    return there;
  }, 10s));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  std::optional<MessageChoice> boxed, held;
  std::optional<std::optional<fs::path>> saved, held_saved;
  ASSERT_TRUE(pump_until([&] {
    if (!boxed) boxed = box.try_get();
    if (!saved) saved = save.try_get();
    if (!held) held = held_box.try_get();
    if (!held_saved) held_saved = held_save.try_get();
    return boxed && saved && held && held_saved;
  }, 10s));
  EXPECT_EQ(boxed->kind, Kind::Ok);
  EXPECT_EQ(*saved, std::nullopt);
  EXPECT_EQ(held->kind, Kind::No);
  EXPECT_EQ(*held_saved, std::optional<fs::path>(folder / "held.mp4"));
  EXPECT_EQ(windows.mapped["Held box"], 0) << "the window manager showed it after all";
  EXPECT_EQ(windows.mapped["Held save"], 0) << "the window manager showed it after all";
}

struct Chooser {
  GtkWidget* dialog = nullptr;
  GtkFileChooser* chooser() const { return GTK_FILE_CHOOSER(dialog); }
};

Chooser wait_for_chooser(const std::string& title) {
  Chooser c;
  c.dialog = wait_for_dialog(title);
  return c;
}

TEST(FileDialogs, SaveFolderAndSeveralFiles) {
  REQUIRE_DISPLAY();
  tavmir_test_support::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());

  // Save: the mp4 filter first, the suggested name with its extension, the start folder.
  auto save = FileDialog()
                  .add_filter("MP4 Video", {"mp4"})
                  .add_filter("Any", {})
                  .set_file_name("Take 1.mp4")
                  .set_directory(folder)
                  .set_title("Save video")
                  .save_file(g_main->handle());
  Chooser s = wait_for_chooser("Save video");
  ASSERT_NE(s.dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(s.chooser()), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(s.chooser()));
  GtkFileFilter* shown = gtk_file_chooser_get_filter(s.chooser());
  ASSERT_NE(shown, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(shown), "MP4 Video");
  gchar* name = gtk_file_chooser_get_current_name(s.chooser());
  EXPECT_STREQ(name, "Take 1.mp4");
  g_free(name);
  // The pattern matches in any case.
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = "CLIP.MP4";
  EXPECT_TRUE(gtk_file_filter_filter(shown, &info));
  info.display_name = "clip.mp3";
  EXPECT_FALSE(gtk_file_filter_filter(shown, &info));
  ASSERT_TRUE(pump_until([&] {
    gchar* current = gtk_file_chooser_get_current_folder(s.chooser());
    bool there = current != nullptr && folder == current;
    g_free(current);
    return there;
  }, 10s));
  gtk_dialog_response(GTK_DIALOG(s.dialog), GTK_RESPONSE_ACCEPT);
  auto saved = answer(save);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, folder / "Take 1.mp4");

  // A folder: the start folder is the choice when nothing else is picked.
  fs::create_directory(folder / "sub");
  auto pick = FileDialog().set_title("Pick folder").set_directory(folder / "sub").set_file_name("x.txt").pick_folder(
      g_main->handle());
  Chooser f = wait_for_chooser("Pick folder");
  ASSERT_NE(f.dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(f.chooser()), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(gtk_file_chooser_list_filters(f.chooser()), nullptr);
  ASSERT_TRUE(pump_until([&] {
    gchar* current = gtk_file_chooser_get_filename(f.chooser());
    bool there = current != nullptr && folder / "sub" == current;
    g_free(current);
    return there;
  }, 10s));
  gtk_dialog_response(GTK_DIALOG(f.dialog), GTK_RESPONSE_ACCEPT);
  auto picked = answer(pick);
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ(**picked, folder / "sub");

  // Three files, in the dialog's order; then a cancel gives none.
  const fs::path videos = folder / "videos";
  fs::create_directory(videos);
  for (const char* n : {"a.mp4", "b.MP4", "c.mp4"}) tavmir_test_support::write_file(videos / n, "x");
  auto open = FileDialog().add_filter("Videos", {"mp4", "mov"}).set_directory(videos).set_title("Open files").pick_files(
      g_main->handle());
  Chooser o = wait_for_chooser("Open files");
  ASSERT_NE(o.dialog, nullptr);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(o.chooser()));
  auto selected = [&] {
    GSList* names = gtk_file_chooser_get_filenames(o.chooser());
    const auto n = g_slist_length(names);
    g_slist_free_full(names, g_free);
    return n;
  };
  ASSERT_TRUE(pump_until([&] {
    gtk_file_chooser_select_all(o.chooser());
    return selected() == 3;
  }, 10s));
  gtk_dialog_response(GTK_DIALOG(o.dialog), GTK_RESPONSE_ACCEPT);
  auto opened = answer(open);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(**opened, (std::vector<fs::path>{videos / "a.mp4", videos / "b.MP4", videos / "c.mp4"}));

  auto cancelled = FileDialog().set_title("Cancelled").pick_files(g_main->handle());
  Chooser c = wait_for_chooser("Cancelled");
  ASSERT_NE(c.dialog, nullptr);
  key(c.dialog, "Escape");
  auto none = answer(cancelled);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST(FileDialogs, BuilderAndPatterns) {
  EXPECT_EQ(case_insensitive_pattern("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(case_insensitive_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(case_insensitive_pattern("a*["), "*.[aA][*][[]");
  auto dialog = FileDialog().set_directory("/tmp").set_directory("");
  EXPECT_EQ(dialog.directory(), std::nullopt);
  dialog = std::move(dialog).set_directory("/srv").add_filter("A", {"a", "b"});
  EXPECT_EQ(dialog.directory(), fs::path("/srv"));
  EXPECT_EQ(dialog.filters(), (std::vector<FileFilter>{{"A", {"a", "b"}}}));
}

}  // namespace dialog_test
}  // namespace tavmir_dialog
