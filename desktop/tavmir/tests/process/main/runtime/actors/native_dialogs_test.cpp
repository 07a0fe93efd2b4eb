// The native dialogs behind the effects, as real GTK dialogs under an Xvfb with openbox of
// this process (started by the first test that needs it), answered with keys that xdotool
// types. The asking task runs on a runtime of its own; the test's thread is GTK's main
// thread and pumps it while it waits.

#include "process/main/runtime/actors/command/native_dialogs.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_support/display_leaks.hpp"
#include "tavmir_test_support/main_loop.hpp"
#include "tavmir_test_support/openbox.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"

// Opens dialogs from tasks on a worker runtime and answers them from the test thread, then checks
// what each task returns. The task is given a handle to an executor of the test thread, so a
// dialog can appear or close only while that thread pumps. A case with a visible dialog therefore
// spawns the task, waits for the window by its title, sends keys or cancels a token, and collects
// the result with answer(). Windows are found by title, so dialogs shown together need different
// ones. All cases share one display and one GTK, and are skipped when these cannot start. The
// function here is looked up by name by LeakSanitizer, hence the C linkage.
extern "C" const char* __lsan_default_suppressions() {
  return tavmir_test_support::kDisplayLeakSuppressions;
}

namespace native_dialogs_test {

namespace fs = std::filesystem;
namespace dialog = tavmir::process::main::runtime::actors::dialog;
using namespace std::chrono_literals;
using tavmir_test_support::pump_until;
using Kind = dialog::MessageDialogChoice::Kind;

// One display, window manager and GTK for the process, made on first use.
struct Display {
  std::unique_ptr<tavmir_test_support::Xvfb> xvfb;
  std::unique_ptr<tavmir_test_support::Openbox> wm;
  std::unique_ptr<tavmir_async_glib::MainContextExecutor> main;
  // Empty when everything started. Otherwise it holds the reason, and the members after the failed
  // step are still null, so main() must not be called then.
  std::string skip;
};

// Built once, by the first case that asks, and never deleted, so no static destructor takes GTK or
// the display down at exit. Each failed step returns early with its reason, and later cases read
// the same reason without trying again.
Display& display() {
  static Display* d = [] {
    auto* made = new Display;
    made->xvfb = std::make_unique<tavmir_test_support::Xvfb>("1280x1024x24");
    if (!made->xvfb->display()) {
      made->skip = made->xvfb->reason();
      return made;
    }
    // The display and the variables below must be set before GTK starts, since it reads them then.
    // They choose X11, which xdotool needs, keep the file choosers inside this process and keep
    // settings in memory.
    made->xvfb->use();
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // press() relies on a window manager to hand out the focus, so without one the cases are
    // skipped.
    made->wm = std::make_unique<tavmir_test_support::Openbox>();
    if (!made->wm->running()) {
      made->skip = made->wm->reason();
      return made;
    }
    // Unlike gtk_init, this returns false instead of ending the process, which leaves room for a
    // skip.
    if (!gtk_init_check(nullptr, nullptr)) {
      made->skip = "GTK did not start";
      return made;
    }
    // Made last, so no handle to it can exist before GTK is running.
    made->main = std::make_unique<tavmir_async_glib::MainContextExecutor>();
    return made;
  }();
  return *d;
}

class NativeDialogs : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the body can count on a complete display.
  void SetUp() override {
    if (!display().skip.empty()) GTEST_SKIP() << display().skip;
  }
  tavmir_async_glib::MainContextHandle main() const { return display().main->handle(); }

  // The answer of an asking task, pumping GTK meanwhile. A dialog that never answers fails
  // the case: its task is stopped (the join then throws), or when even that does not end
  // it, the whole binary stops rather than hanging until ctest's timeout.
  template <typename T>
  T answer(tavmir_async::JoinHandle<T>& task) {
    // The dialog lives on this very thread. Joining straight away would block the pumping that the
    // dialog needs in order to answer.
    if (!pump_until([&] { return task.is_finished(); }, 20s)) {
      ADD_FAILURE() << "no answer within 20 s";
      task.abort();
      if (!pump_until([&] { return task.is_finished(); }, 5s)) {
        std::fprintf(stderr, "the asking task did not stop; ending the test binary\n");
        // _Exit runs no destructors, so the runtime cannot wait for the stuck task, but it need
        // not flush streams either; that is done here.
        std::fflush(nullptr);
        std::_Exit(1);
      }
    }
    // The task has finished, so this does not block GTK.
    return task.blocking_join();
  }

  tavmir_async::Runtime runtime_ = tavmir_async::Runtime::multi_thread({.workers = 2});
};

// Only a mapped dialog with exactly this title counts, so one that is built but not yet on screen
// is not found. The list belongs to the caller, its widgets do not, hence a plain g_list_free. The
// returned pointer holds no reference and is good only while the dialog exists.
GtkWidget* find_dialog(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (GTK_IS_DIALOG(l->data) && t != nullptr && title == t && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
      found = GTK_WIDGET(l->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// Gives null after 20 s, which the callers check before they touch the widget.
GtkWidget* wait_for_dialog(const std::string& title) {
  GtkWidget* dialog = nullptr;
  pump_until([&] { return (dialog = find_dialog(title)) != nullptr; }, 20s);
  return dialog;
}

// Types `keys` into `dialog` once the window manager has given it the focus. Keys go where
// X has the focus, which the window manager may still move to a box mapped just before: GTK
// seeing this one active is not enough, X must focus it too.
void press(GtkWidget* dialog, const char* keys) {
  gtk_window_present(GTK_WINDOW(dialog));
  // xdotool ends its output with a newline, which would spoil both the window id and the
  // comparison of titles.
  auto line = [](const std::string& out) { return std::string(tavmir::utf8::trim_end(out)); };
  const std::string title = gtk_window_get_title(GTK_WINDOW(dialog));
  auto focused = [&] {
    // GTK's own view costs nothing, so it is asked first; the two xdotool processes are started
    // only once it agrees.
    if (!gtk_window_is_active(GTK_WINDOW(dialog))) return false;
    const std::string focus = line(tavmir_test_support::run({"xdotool", "getwindowfocus"}).out);
    // The focused window is recognised by its title alone, so two open dialogs with the same title
    // could not be told apart here.
    return !focus.empty() && line(tavmir_test_support::run({"xdotool", "getwindowname", focus}).out) == title;
  };
  // A failed ASSERT leaves only this function. The caller goes on to answer(), whose time limit
  // then ends the wait.
  ASSERT_TRUE(pump_until(focused, 10s)) << "no focus";
  // No window is named, so the key goes to whichever one has the focus; that is why the focus was
  // checked first.
  auto r = tavmir_test_support::run({"xdotool", "key", keys});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(NativeDialogs, MessageBoxesAnswerWithTheButtonThatClosedThem) {
  // Return takes the affirmative button, Ok or Yes, and Escape answers Cancel. No is reached with
  // its mnemonic, alt+n. The level decides the GTK message type, which is checked on the live
  // widget.
  struct Case {
    dialog::DialogButtons buttons;
    dialog::MessageDialogLevel level;
    bool system_modal;
    const char* keys;
    Kind answer;
    GtkMessageType type;
  } cases[] = {
      {dialog::DialogButtons::OkCancel, dialog::MessageDialogLevel::Warning, true, "Return", Kind::Ok,
       GTK_MESSAGE_WARNING},
      {dialog::DialogButtons::OkCancel, dialog::MessageDialogLevel::Warning, true, "Escape", Kind::Cancel,
       GTK_MESSAGE_WARNING},
      {dialog::DialogButtons::Ok, dialog::MessageDialogLevel::Info, false, "Return", Kind::Ok, GTK_MESSAGE_INFO},
      {dialog::DialogButtons::YesNo, dialog::MessageDialogLevel::Error, true, "Return", Kind::Yes, GTK_MESSAGE_ERROR},
      {dialog::DialogButtons::YesNo, dialog::MessageDialogLevel::Error, true, "alt+n", Kind::No, GTK_MESSAGE_ERROR},
      {dialog::DialogButtons::YesNoCancel, dialog::MessageDialogLevel::Info, false, "Escape", Kind::Cancel,
       GTK_MESSAGE_INFO},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Numbered titles keep a box that is still closing from being taken for the next one.
    const std::string title = "Box " + std::to_string(n++);
    SCOPED_TRACE(title);
    auto task = runtime_.spawn(dialog::show_message_dialog(main(), title, "Delete <b>%s</b>?", c.system_modal, c.level,
                                                           c.buttons));
    GtkWidget* box = wait_for_dialog(title);
    ASSERT_NE(box, nullptr);
    gchar* text = nullptr;
    GtkMessageType type{};
    // g_object_get hands out a copy of the string, which is freed below.
    g_object_get(box, "text", &text, "message-type", &type, nullptr);
    EXPECT_STREQ(text, "Delete <b>%s</b>?");  // an argument: no format, no markup
    g_free(text);
    EXPECT_EQ(type, c.type);
    press(box, c.keys);
    EXPECT_EQ(answer(task).kind, c.answer);
  }
}

// The boxes are answered in the reverse order of asking and with different kinds, No and Ok, so
// swapped answers would show.
TEST_F(NativeDialogs, TwoDialogsAtOnceEachAnswerTheirOwnCaller) {
  auto dialogs = dialog::native_dialogs(main());
  dialog::MessageDialog delete_box{"Delete project", "Really?", true, dialog::MessageDialogLevel::Warning,
                                   dialog::DialogButtons::OkCancel};
  dialog::MessageDialog error_box{"Recording error", "Go on?", true, dialog::MessageDialogLevel::Error,
                                  dialog::DialogButtons::YesNo};
  auto first = runtime_.spawn(dialogs->show_message_dialog(delete_box));
  auto second = runtime_.spawn(dialogs->show_message_dialog(error_box));
  GtkWidget* one = wait_for_dialog("Delete project");
  GtkWidget* two = wait_for_dialog("Recording error");
  ASSERT_TRUE(one && two);
  press(two, "alt+n");
  EXPECT_EQ(answer(second).kind, Kind::No);
  // Closing the second box must not settle the first, which is still on screen.
  EXPECT_FALSE(first.is_finished());
  press(one, "Return");
  EXPECT_EQ(answer(first).kind, Kind::Ok);
}

// A closable box goes when its token is cancelled, a Yes/No box too, answering Cancel; one
// the user answers first keeps the user's answer.
TEST_F(NativeDialogs, AClosableBoxClosesWhenItsTokenIsCancelled) {
  auto dialogs = dialog::native_dialogs(main());
  dialog::MessageDialog box{"Closed by the program", "Go on?", true, dialog::MessageDialogLevel::Error,
                            dialog::DialogButtons::YesNo};
  tavmir_async::CancellationToken closed;
  auto task = runtime_.spawn(dialogs->show_closable_message_dialog(box, closed));
  // Waiting for the window first makes sure the token closes a standing box, not one that has yet
  // to open.
  ASSERT_NE(wait_for_dialog(box.title), nullptr);
  closed.cancel();
  EXPECT_EQ(answer(task).kind, Kind::Cancel);
  // The answer may reach the task before the window is gone, so its absence is polled for.
  EXPECT_TRUE(pump_until([&] { return find_dialog(box.title) == nullptr; }, 20s));

  box.title = "Answered first";
  tavmir_async::CancellationToken later;
  auto answered = runtime_.spawn(dialogs->show_closable_message_dialog(box, later));
  GtkWidget* shown = wait_for_dialog(box.title);
  ASSERT_NE(shown, nullptr);
  press(shown, "alt+n");
  EXPECT_EQ(answer(answered).kind, Kind::No);
  // Cancelled only after the answer was taken, so the No above cannot have come from the token.
  later.cancel();
}

// Once nobody is left to answer (the session ends), every box standing closes, a closable one
// and a plain one alike, answering Cancel, and a later one answers so at once, never shown.
TEST_F(NativeDialogs, NoBoxWaitsOnceNobodyIsLeftToAnswerIt) {
  tavmir_async::CancellationToken unanswered;
  // The second argument, empty here, is the place for a command actor; the third is the token for
  // the end of the session.
  auto dialogs = dialog::native_dialogs(main(), std::nullopt, unanswered);
  dialog::MessageDialog plain{"Standing", "Close it?", true, dialog::MessageDialogLevel::Warning,
                              dialog::DialogButtons::YesNo};
  dialog::MessageDialog closable{"Standing too", "Go on?", true, dialog::MessageDialogLevel::Error,
                                 dialog::DialogButtons::YesNo};
  auto first = runtime_.spawn(dialogs->show_message_dialog(plain));
  // This box gets a token of its own that nobody cancels, so only the session's token can close
  // it.
  auto second = runtime_.spawn(dialogs->show_closable_message_dialog(closable, tavmir_async::CancellationToken{}));
  ASSERT_NE(wait_for_dialog(plain.title), nullptr);
  ASSERT_NE(wait_for_dialog(closable.title), nullptr);
  unanswered.cancel();
  EXPECT_EQ(answer(first).kind, Kind::Cancel);
  EXPECT_EQ(answer(second).kind, Kind::Cancel);
  EXPECT_TRUE(pump_until([&] { return find_dialog(plain.title) == nullptr && find_dialog(closable.title) == nullptr; },
                         20s));

  // A box with nothing but an Ok button also answers Cancel here, so the answer need not match one
  // of its buttons.
  dialog::MessageDialog later{"Later", "Quit?", true, dialog::MessageDialogLevel::Info, dialog::DialogButtons::Ok};
  auto third = runtime_.spawn(dialogs->show_message_dialog(later));
  EXPECT_EQ(answer(third).kind, Kind::Cancel);
  // One look is enough: answer() has already pumped GTK until the task ended.
  EXPECT_EQ(find_dialog(later.title), nullptr);
}

// A dialog that cannot be shown fails its asker at once, with the dialog's title: never a
// Cancel that nobody gave.
TEST_F(NativeDialogs, ADialogThatCannotBeShownFailsAtOnce) {
  // A second executor, closed before any dialog is asked for; the shared one stays usable for the
  // other cases.
  tavmir_async_glib::MainContextExecutor closed;
  auto gone = closed.handle();
  closed.close();
  // Generic because message boxes and pickers answer with different types. Only tavmir::Error is
  // turned into text; any other exception escapes and fails the case.
  auto failure = [&](auto task) {
    try {
      answer(task);
    } catch (const tavmir::Error& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failure(runtime_.spawn(dialog::native_dialogs(gone)->show_message_dialog(dialog::MessageDialog{
                "Never", "", false, dialog::MessageDialogLevel::Info, dialog::DialogButtons::YesNo}))),
            "Unable to show the dialog 'Never': it could not be opened");
  auto pickers = dialog::native_file_dialogs(gone);
  EXPECT_EQ(failure(runtime_.spawn(pickers->pick_save_file(dialog::SaveFileRequest{"Save", {}, std::nullopt, "x.mp4"}))),
            "Unable to show the dialog 'Save': it could not be opened");
  EXPECT_EQ(failure(runtime_.spawn(pickers->pick_folder(dialog::PickFolderRequest{"Folder", std::nullopt}))),
            "Unable to show the dialog 'Folder': it could not be opened");
  EXPECT_EQ(failure(runtime_.spawn(pickers->pick_files(dialog::OpenFilesRequest{"Files", {}, std::nullopt}))),
            "Unable to show the dialog 'Files': it could not be opened");

  // With a command actor, the user is told first.
  auto [commands, received] = tavmir::process::main::runtime::actors::command::command_channel(8);
  // The same closed executor, but now with a command channel on which the failure can be reported.
  auto told = dialog::native_file_dialogs(gone, commands);
  EXPECT_EQ(failure(runtime_.spawn(told->pick_save_file(dialog::SaveFileRequest{"Export Video", {}, std::nullopt, "x.mp4"}))),
            "Unable to show the dialog 'Export Video': it could not be opened");
  // Taken without waiting, so the notification must already be queued when the task fails.
  auto sent = received.try_recv();
  ASSERT_TRUE(sent);
  const auto* created = sent->kind.get_if<tavmir_store::CommandKind::NotificationCreate>();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->notification.kind, tavmir_store::NotificationKind::Failure);
  EXPECT_EQ(created->notification.title, "A dialog could not be shown");
  EXPECT_EQ(created->notification.description,
            std::optional<std::string>("Unable to show the dialog 'Export Video': it could not be opened"));
}

TEST_F(NativeDialogs, TheSaveDialogOffersItsFiltersInOrderFromTheStartFolder) {
  tavmir_test_support::TempDir dir;
  // The chooser's folder is compared as text, so links in the temporary path are resolved first.
  const fs::path folder = fs::canonical(dir.path());
  auto pickers = dialog::native_file_dialogs(main());
  dialog::SaveFileRequest request{"Export Video", {{"MP4 Video", {"mp4"}}, {"QuickTime", {"mov", "qt"}}}, folder,
                                  "Demo.mp4"};
  auto task = runtime_.spawn(pickers->pick_save_file(request));
  GtkWidget* chooser = wait_for_dialog("Export Video");
  ASSERT_NE(chooser, nullptr);
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  std::vector<std::string> names;
  for (GSList* l = filters; l != nullptr; l = l->next) names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
  // Only the list is freed; the filters still belong to the chooser.
  g_slist_free(filters);
  EXPECT_EQ(names, (std::vector<std::string>{"MP4 Video", "QuickTime"}));
  // The chooser may take a while to reach its start folder and can report none until then, so
  // Return waits for it. Each string it reports is a new copy and is freed in every round.
  ASSERT_TRUE(pump_until([&] {
    gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    const bool there = current != nullptr && folder == current;
    g_free(current);
    return there;
  }, 10s));
  press(chooser, "Return");
  // The suggested name is accepted unchanged, so the result is the start folder joined with
  // Demo.mp4.
  EXPECT_EQ(answer(task), folder / "Demo.mp4");
}

TEST_F(NativeDialogs, AnEmptyOrNonUtf8StartFolderIsIgnoredAndACancelGivesNone) {
  tavmir_test_support::TempDir dir;
  const fs::path odd = fs::canonical(dir.path()) / "caf\xe9";  // Latin-1: not UTF-8
  fs::create_directory(odd);
  auto pickers = dialog::native_file_dialogs(main());
  // The first entry is a value that holds an empty path, which is not the same as having no start
  // folder.
  const std::optional<fs::path> starts[] = {fs::path(), odd};
  int n = 0;
  for (const auto& start : starts) {
    const std::string title = "Export Recordings " + std::to_string(n++);
    auto task = runtime_.spawn(pickers->pick_folder(dialog::PickFolderRequest{title, start}));
    GtkWidget* chooser = wait_for_dialog(title);
    ASSERT_NE(chooser, nullptr) << title;
    gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    EXPECT_TRUE(current == nullptr || odd != current) << current;
    g_free(current);
    press(chooser, "Escape");
    // Cancelling is an ordinary outcome: an empty optional, not an exception.
    EXPECT_EQ(answer(task), std::nullopt) << title;
  }
}

TEST_F(NativeDialogs, SeveralFilesInTheOrderTheDialogGivesThem) {
  tavmir_test_support::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  for (const char* name : {"a.log", "b.log"}) tavmir_test_support::write_file(folder / name, "x");
  auto task = runtime_.spawn(dialog::pick_files(main(), std::string("Select attachments"), folder, {}));
  GtkWidget* chooser = wait_for_dialog("Select attachments");
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(pump_until([&] {
    // Select-all reaches only what the chooser has loaded so far, so it is repeated until both
    // files are counted.
    gtk_file_chooser_select_all(GTK_FILE_CHOOSER(chooser));
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    const auto count = g_slist_length(names);
    // Here the names as well as the list belong to the caller, so both are freed.
    g_slist_free_full(names, g_free);
    return count == 2;
  }, 10s));
  // The response is sent by code instead of a key, so this case needs no keyboard focus.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answer(task), (std::optional<std::vector<fs::path>>{{folder / "a.log", folder / "b.log"}}));
}

}  // namespace native_dialogs_test
