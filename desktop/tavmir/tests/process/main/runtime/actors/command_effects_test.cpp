// Effects of the command actor started through its dispatch, with a queue of the test's
// own in place of the actor's: what they send, what they launch and what they log.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "env_guard.hpp"
#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/dialogs.hpp"
#include "process/main/runtime/actors/command/launcher.hpp"
#include "store_support.hpp"
#include "tavmir_test_support/process.hpp"

namespace command_effects_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace command = actors::command;
namespace fs = std::filesystem;
using namespace store_test;
using namespace std::chrono_literals;

// Must equal, character for character, the log target that the code under test writes under:
// errors() compares with it exactly, so a mismatch would make the waits for errors run out their 5
// s and come back empty.
const std::string kTarget = "tavmir::process::main::runtime::actors::command";

// The dispatch over a store with the test reducer; what effects send lands in `sent`.
struct Effects {
  // Declaration order matters here: `context` is built by make_context(), which reads both
  // `channel` and `store`, so those two have to stand above it.
  manager::StoreManager store = test_manager();
  std::pair<command::CommandActorHandle, command::CommandReceiver> channel = command::command_channel(64);
  command::CommandActorContext context = make_context();
  tavmir_test_log::Capture log;

  // The optional collaborators start out empty. A test fills in the ones it needs on `fx.context`
  // before it dispatches, and the tests of the "not available yet" errors rely on the rest staying
  // empty.
  command::CommandActorContext make_context() {
    return command::CommandActorContext{channel.first, store, std::nullopt, {}, {}, std::nullopt, std::nullopt};
  }

  // Starts the request's effect as the actor's pre-store step does.
  void dispatch(const GenericCommand& c) {
    run([](const command::CommandActorContext& ctx, const GenericCommand& c) -> tavmir_async::Task<void> {
      EXPECT_TRUE(command::dispatch_effect(ctx, c));
      co_return;
    }(context, c));
  }

  // The next command an effect sent (at most 5 s), taken as the store takes it: an effect
  // that waits for its outcome goes on.
  GenericCommand next() {
    GenericCommand c = run([](command::CommandReceiver& rx) -> tavmir_async::Task<GenericCommand> {
      auto c = co_await tavmir_async::timeout(5s, rx.recv());
      // A closed queue gives an empty result at once, unlike a timeout. It is turned into an
      // exception so that the caller gets a clear failure rather than a dereferenced empty
      // optional.
      if (!c) throw tavmir::Error("command queue closed");
      co_return std::move(*c);
    }(channel.second));
    // std::nullopt means that the store accepted the command. refuse() answers with an Error at
    // this point instead, and that is the sole difference between the two methods.
    channel.first.answer(c, std::nullopt);
    return c;
  }
  // The same, refused as the store refuses it with `refusal`.
  GenericCommand refuse(const std::string& refusal) {
    GenericCommand c = run([](command::CommandReceiver& rx) -> tavmir_async::Task<GenericCommand> {
      auto c = co_await tavmir_async::timeout(5s, rx.recv());
      if (!c) throw tavmir::Error("command queue closed");
      co_return std::move(*c);
    }(channel.second));
    // The answer goes out before the command is returned, so by the time a test looks at the
    // refused command the effect can already be sending its follow-up, which the test then reads
    // with next().
    channel.first.answer(c, tavmir::Error(refusal));
    return c;
  }
  // Looks once without waiting, and takes out a command if it finds one. Call it after a step that
  // shows the effect has got far enough, such as errors(n) or shown(n); straight after dispatch()
  // it says little.
  bool nothing_sent() { return channel.second.try_recv() == std::nullopt; }

  // This module's error lines, once `count` have come (at most 5 s).
  std::vector<std::string> errors(std::size_t count) {
    // `count` is the total since this object was made, not the number of new lines: a test that
    // has seen one error waits for the next with errors(2). On a timeout the shorter list is
    // returned, so the caller's comparison fails and prints what did come. With a count of 0 it
    // returns at once with whatever is there.
    auto until = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> out;
    for (;;) {
      // The list is rebuilt from the whole capture in each round; without the clear, lines found
      // earlier would be counted again.
      out.clear();
      for (const auto& line : log.records()) {
        if (line.target == kTarget && line.level == tavmir_log::Level::Error) out.push_back(line.message);
      }
      if (out.size() >= count || std::chrono::steady_clock::now() >= until) return out;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Goes straight to the store, not through the dispatch, so it sets up state without starting the
  // effect under test.
  void apply(GenericCommand c) { run(store.apply_command(std::move(c))); }
};

// Builds both requests and expected commands. Fields that are not passed in, such as `transaction`
// and `source_window`, keep what store_test::command gives them; tests that need them set them on
// the result.
GenericCommand of_json(const std::string& kind_json, std::optional<Scope> scope = std::nullopt,
                       std::optional<std::uint32_t> interaction = std::nullopt) {
  GenericCommand c = store_test::command(kind_json, std::move(scope));
  c.interaction = interaction;
  return c;
}

// Gives a JSON string literal with its quotes and escapes, ready to be pasted into a command's
// JSON: the text a"b becomes "a\"b". It also makes control characters visible in failure messages.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// ---------------------------------------------------------------- shell

// A stand-in xdg-open on PATH that writes each argument, then a line "--", to a file,
// and a session without a file manager on the bus.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One line for each argument lets a test see whether an address was split: a single argument
    // "a b" is logged as "a b" and then "--", while two arguments would give two lines before the
    // marker. The marker is written last, so once it is there the run's arguments are complete.
    // The first "--" given to printf ends its options, so that the format "--\n" is not read as
    // one.
    tavmir_test_support::write_file(tmp_ / "bin" / "xdg-open",
                                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$FAKE_XDG_OPEN_LOG\"; done\n"
                                    "printf -- '--\\n' >> \"$FAKE_XDG_OPEN_LOG\"\nexit ${FAKE_XDG_OPEN_STATUS:-0}\n");
    // Without the execute permission the PATH lookup would pass over the script and go on to a
    // real xdg-open, if the machine has one.
    fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms(0755));
    // The script's folder comes first so that it wins over an installed xdg-open; the old PATH
    // stays behind it for other programs.
    env_.set("PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH"));
    env_.set("FAKE_XDG_OPEN_LOG", (tmp_ / "launched").string());
    env_.set("FAKE_XDG_OPEN_STATUS", "0");
    // Unsetting the bus address alone would not do: D-Bus clients can fall back to the socket
    // "bus" in the runtime directory. Pointing that at the temporary directory, where no such
    // socket exists, closes this way too.
    env_.set("XDG_RUNTIME_DIR", tmp_.path().string());
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    fs::create_directories(tmp_ / "folder");
    tavmir_test_support::write_file(tmp_ / "folder" / "take.mp4", "x");
  }
  // Before the first run there is no log, which reads as an empty string. The error_code overload
  // keeps a failed check from throwing.
  std::string launched() {
    std::error_code ec;
    return fs::exists(tmp_ / "launched", ec) ? tavmir_test_support::read_file(tmp_ / "launched") : "";
  }
  // Waits until the launcher has been run `count` times.
  std::string launched(int count) {
    // The launcher is a separate process that may still be running when dispatch() returns, so its
    // log is polled. The result is the whole log since SetUp, hence the expected texts that grow
    // from call to call; after a timeout it is whatever has been written so far.
    auto until = std::chrono::steady_clock::now() + 5s;
    std::string text = launched();
    auto runs = [&] {
      int n = 0;
      // Steps over the three characters of each marker found, so "a\n--\nb\n--\n" counts as two
      // runs.
      for (std::size_t p = 0; (p = text.find("--\n", p)) != std::string::npos; p += 3) ++n;
      return n;
    };
    while (runs() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      text = launched();
    }
    return text;
  }

  // Members are destroyed in reverse order, so `env_` goes before the directory that its values
  // point into. Keep the two in this order.
  tavmir_test_support::TempDir tmp_;
  EnvGuard env_;
};

// Covers http, https and mailto as the openable schemes, with the scheme's case ignored. Refused
// are other schemes, plain paths, a leading space, a scheme word without a colon, and the empty
// string.
TEST(Launcher, OnlyWebAndMailAddressesMayBeOpened) {
  struct Case {
    std::string url;
    bool openable;
  };
  const std::vector<Case> cases = {
      {"https://example.test/x?y=1", true},
      {"http://example.test", true},
      {"HTTPS://example.test", true},
      {"mailto:someone@example.test?subject=hi", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tavmir://open?x", false},
      {"tavmir-dev://open?x", false},
      {"/usr/share/applications/x.desktop", false},
      {"x.desktop", false},
      {" https://example.test", false},
      {"https", false},
      {"", false},
      {std::string("https://a\0b", 11), false},
  };
  // The address is printed through quoted() so that the empty string, the leading space and the
  // NUL can be told apart in a failure message.
  for (const auto& c : cases) EXPECT_EQ(actors::launcher::is_openable_url(c.url), c.openable) << quoted(c.url);
}

TEST_F(ShellTest, OpenUrlHandsAWebAddressOverByteForByteAndRefusesOtherSchemes) {
  Effects fx;
  // Holds characters that a shell would act on: "&", "$(...)", a backtick and quotes. The log
  // matches byte for byte only if the address reaches the launcher as one argument with no shell
  // in between.
  const std::string url = "https://example.test/p?a=1&b=$(id)`x` \"q\"";
  fx.dispatch(of_json(R"({"kind":"request.open_url","url":)" + quoted(url) + "}"));
  EXPECT_EQ(launched(1), url + "\n--\n");
  const std::string mail = "mailto:someone@example.test";
  fx.dispatch(of_json(R"({"kind":"request.open_url","url":)" + quoted(mail) + "}"));
  EXPECT_EQ(launched(2), url + "\n--\n" + mail + "\n--\n");

  for (const std::string refused : {"file:///etc/passwd", "javascript:alert(1)", "tavmir://login", "tavmir-dev://x"}) {
    fx.dispatch(of_json(R"({"kind":"request.open_url","url":)" + quoted(refused) + "}"));
  }
  // The script logs its argument before it exits, so this run shows up both in the log and as an
  // error. A child gets its own copy of the environment when it starts, so the two launches
  // already made are not affected.
  env_.set("FAKE_XDG_OPEN_STATUS", "1");
  fx.dispatch(of_json(R"({"kind":"request.open_url","url":"https://example.test/fails"})"));
  // Five errors: four refused schemes and one launcher that exited with status 1. The effects may
  // finish in a different order from that of their dispatch, so the lines are sorted before they
  // are compared.
  auto errors = fx.errors(5);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Failed to dispatch command: Failed to open URL",
                        "Failed to dispatch command: Refused to open a URL of scheme 'file'",
                        "Failed to dispatch command: Refused to open a URL of scheme 'javascript'",
                        "Failed to dispatch command: Refused to open a URL of scheme 'tavmir'",
                        "Failed to dispatch command: Refused to open a URL of scheme 'tavmir-dev'",
                    }));
  // Seven requests but three runs: the refused addresses never got as far as the launcher.
  EXPECT_EQ(launched(3), url + "\n--\n" + mail + "\n--\nhttps://example.test/fails\n--\n");
  EXPECT_TRUE(fx.nothing_sent());
}

TEST_F(ShellTest, FoldersAreShownAndFilesOnlyRevealed) {
  Effects fx;
  // The folder is expected in its canonical form, which differs from the path in the request when
  // the temporary directory is reached through a symbolic link.
  const auto folder = fs::canonical(tmp_ / "folder");
  fx.dispatch(of_json(R"({"kind":"request.open_folder","path":)" + quoted((tmp_ / "folder").string()) + "}"));
  EXPECT_EQ(launched(1), folder.string() + "\n--\n");
  // Without a file manager that can select, the file's folder is shown, never the file.
  fx.dispatch(of_json(R"({"kind":"request.open_file_in_folder","path":)" +
                      quoted((tmp_ / "folder" / "take.mp4").string()) + "}"));
  EXPECT_EQ(launched(2), folder.string() + "\n--\n" + folder.string() + "\n--\n");

  // A file passed as a folder and a file that does not exist are both errors. Neither starts the
  // launcher, which the last check of this test confirms: its log holds one more run, not three.
  fx.dispatch(of_json(R"({"kind":"request.open_folder","path":)" +
                      quoted((tmp_ / "folder" / "take.mp4").string()) + "}"));
  fx.dispatch(of_json(R"({"kind":"request.open_file_in_folder","path":)" + quoted((tmp_ / "gone.mp4").string()) +
                      "}"));
  auto errors = fx.errors(2);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"Failed to dispatch command: Failed to open file in folder",
                                              "Failed to dispatch command: Failed to open folder"}));
  // The folder is valid this time and the launcher does run, but its exit status of 2 has to be
  // reported as the third error.
  env_.set("FAKE_XDG_OPEN_STATUS", "2");
  fx.dispatch(of_json(R"({"kind":"request.open_folder","path":)" + quoted((tmp_ / "folder").string()) + "}"));
  EXPECT_EQ(fx.errors(3).size(), 3u);
  EXPECT_EQ(launched(3), folder.string() + "\n--\n" + folder.string() + "\n--\n" + folder.string() + "\n--\n");
}

// The same request is sent twice: first with no deep link actor in the context, where it ends in
// an error that names the request, then with a queue in place, where the link must arrive
// unchanged.
TEST(DeepLink, TheLinkGoesToTheDeepLinkActorOrFailsWithoutIt) {
  Effects fx;
  const std::string link = "tavmir://auth?token=abc";
  fx.dispatch(of_json(R"({"kind":"request.deep_link.open","url":)" + quoted(link) + "}"));
  EXPECT_EQ(fx.errors(1),
            (std::vector<std::string>{"Failed to dispatch command: The effect of 'request.deep_link.open' is not "
                                      "available yet"}));

  auto [tx, rx] = tavmir_async::mpsc::channel<std::string>(8);
  // dispatch() passes the context by reference, so a sender put in now is seen by the requests
  // that follow. The test also keeps `tx`, and so the queue stays open while it waits.
  fx.context.deep_link.emplace(tx);
  fx.dispatch(of_json(R"({"kind":"request.deep_link.open","url":)" + quoted(link) + "}"));
  auto got = run([](tavmir_async::mpsc::Receiver<std::string>& rx) -> tavmir_async::Task<std::optional<std::string>> {
    co_return co_await tavmir_async::timeout(5s, rx.recv());
  }(rx));
  // An empty result would mean that the queue was closed; ASSERT ends the test here, before the
  // dereference below.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, link);
}

// ---------------------------------------------------------------- scenes and tools

GenericCommand screen(const std::string& json) { return of_json(R"({"kind":"app.active_screen.update","screen":)" + json + "}"); }

// The request's own scope and interaction id do not reach the command that is sent: the project
// comes from the active screen in the store.
TEST(ActiveTool, SelectsTheToolForTheProjectOnScreenOnceThereIsOne) {
  Effects fx;
  // A scope of another project is not looked at: the screen decides.
  fx.apply(screen(R"({"kind":"Project","id":"p1"})"));
  // Sent with the scope "other" and the interaction 4 while "p1" is on screen. The expected
  // command carries "p1" and no interaction id.
  fx.dispatch(of_json(R"({"kind":"request.project.active_tool.update","tool":{"kind":"Record"}})",
                      project_scope("other"), 4));
  GenericCommand expected = of_json(R"({"kind":"select.active_project_tool","tool":{"kind":"Record"}})",
                                    project_scope("p1"));
  EXPECT_EQ(fx.next(), expected);

  // Loading: nothing until the project is shown.
  fx.apply(screen(R"({"kind":"ProjectLoading","session_id":"s"})"));
  // The request is dispatched while the screen is still loading and the project is applied after
  // it, so the effect must wait for the change of screen and then take "p2" from it. The other way
  // round, the waiting would not be tested.
  fx.dispatch(of_json(R"({"kind":"request.project.active_tool.update","tool":{"kind":"Edit"}})"));
  fx.apply(screen(R"({"kind":"Project","id":"p2"})"));
  expected = of_json(R"({"kind":"select.active_project_tool","tool":{"kind":"Edit"}})", project_scope("p2"));
  EXPECT_EQ(fx.next(), expected);
  EXPECT_TRUE(fx.errors(0).empty());
}

// The relay changes the kind and passes on the payload, even a negative position, together with
// the scope and interaction id, whether they are set or absent. This test applies no project, so
// the merges find no takes to ask about and go through without dialogs.
TEST(SceneRelays, SplitAndMergeKeepScopeAndInteractionAndDropTheRest) {
  Effects fx;
  const Scope scene = Scope::Scene{SceneScope{"p", "s"}};
  struct Case {
    std::string request;
    std::string relayed;
    std::optional<Scope> scope;
    std::optional<std::uint32_t> interaction;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"request.project.scene.split","position":-5})", R"({"kind":"project.scene.split","position":-5})",
       scene, 7},
      {R"({"kind":"request.project.scene.split","position":12})", R"({"kind":"project.scene.split","position":12})",
       std::nullopt, std::nullopt},
      {R"({"kind":"request.project.scene.merge_with_previous"})", R"({"kind":"project.scene.merge_with_previous"})",
       scene, 9},
      {R"({"kind":"request.project.scene.merge_with_previous"})", R"({"kind":"project.scene.merge_with_previous"})",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    GenericCommand request = of_json(c.request, c.scope, c.interaction);
    // Set on the request but left out of the expected command, which of_json() builds without
    // them: a relay that simply renamed the request and sent it on would carry them along.
    request.transaction = 3;
    request.source_window = 2;
    fx.dispatch(request);
    EXPECT_EQ(fx.next(), of_json(c.relayed, c.scope, c.interaction)) << c.request;
  }
  EXPECT_TRUE(fx.nothing_sent());
}

TEST(ContextMenu, GoesToTheMenuActorOrFailsWithoutIt) {
  Effects fx;
  GenericCommand show = of_json(
      R"({"kind":"request.context_menu.show","menu":{"items":[{"kind":"Separator","primary":true,"secondary":false}]}})");
  // The menu has to open over the window that asked for it: the 3 set here must come back as
  // `window_id` in the actor's request.
  show.source_window = 3;
  fx.dispatch(show);
  EXPECT_EQ(fx.errors(1), (std::vector<std::string>{"Failed to dispatch command: The effect of "
                                                    "'request.context_menu.show' is not available yet"}));
  auto [tx, rx] = tavmir_async::mpsc::channel<actors::menu::MenuActorRequest>(8);
  fx.context.menu.emplace(tx);
  fx.dispatch(show);
  auto got = run([](tavmir_async::mpsc::Receiver<actors::menu::MenuActorRequest>& rx)
                     -> tavmir_async::Task<std::optional<actors::menu::MenuActorRequest>> {
    co_return co_await tavmir_async::timeout(5s, rx.recv());
  }(rx));
  ASSERT_TRUE(got);
  const auto* context_menu = std::get_if<actors::menu::MenuActorRequest::ShowContextMenu>(&got->value);
  ASSERT_NE(context_menu, nullptr);
  EXPECT_EQ(context_menu->window_id, 3u);
  // The items are compared with those parsed from the request, so the separator's two flags are
  // covered as well as its kind.
  EXPECT_EQ(context_menu->items, show.kind.get_if<tavmir_store::CommandKind::RequestContextMenuShow>()->menu.items);
}

// ---------------------------------------------------------------- deletions

namespace dialog = actors::dialog;
namespace project = actors::project;

// Answers each box with the next answer given, and notes the boxes.
class AnsweringDialogs final : public dialog::Dialogs {
 public:
  // One answer for each box, in the order in which the boxes appear. With {Cancel, Ok} the first
  // box is cancelled, the second is accepted and a third throws.
  explicit AnsweringDialogs(std::vector<dialog::MessageDialogChoice::Kind> answers) : answers_(std::move(answers)) {}
  // The box is noted before the answers are checked, so an unexpected one can still be found in
  // shown() besides ending its effect with an exception. The body has no co_await, so the mutex is
  // not held across a suspension; keep it that way if a wait is ever added.
  tavmir_async::Task<dialog::MessageDialogChoice> show_message_dialog(dialog::MessageDialog box) const override {
    std::lock_guard lock(mutex_);
    shown_.push_back(box);
    if (next_ >= answers_.size()) throw tavmir::Error("unexpected box: " + box.title);
    co_return dialog::MessageDialogChoice{answers_[next_++], {}};
  }
  // Returns a copy made under the lock, so a test can compare it while effects are still adding
  // boxes.
  std::vector<dialog::MessageDialog> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // The boxes once `count` have been answered (at most 5 s).
  std::vector<dialog::MessageDialog> shown(std::size_t count) const {
    // For cases such as a Cancel, where no command or error follows that a test could wait for. On
    // a timeout the shorter list is returned and the caller's comparison fails.
    auto until = std::chrono::steady_clock::now() + 5s;
    auto boxes = shown();
    while (boxes.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      boxes = shown();
    }
    return boxes;
  }

 private:
  // Mutable, like the two members below, because show_message_dialog() is const in the interface
  // and still has to note the box and move on to the next answer.
  mutable std::mutex mutex_;
  std::vector<dialog::MessageDialogChoice::Kind> answers_;
  // Index of the next answer, and so also the number of boxes answered so far. Guarded by
  // `mutex_`.
  mutable std::size_t next_ = 0;
  mutable std::vector<dialog::MessageDialog> shown_;
};

using Answer = dialog::MessageDialogChoice::Kind;

// A project actor's queue that the test serves: each deletion is noted and answered with
// `failure` (none: success).
struct ProjectDouble {
  // Has to stand above `handle`, whose initializer takes the sender from it.
  std::pair<project::RequestSender, project::RequestReceiver> channel =
      tavmir_async::mpsc::channel<project::ProjectActorRequest>(project::kQueueCapacity);
  project::ProjectActorHandle handle{channel.first,
                                     std::make_shared<tavmir_async::RwLock<project::ProjectTable>>()};

  // The next request, answered (at most 5 s).
  std::string serve(std::optional<std::string> failure = std::nullopt) {
    // The effect waits for the reply, so a test has to call serve() before it waits for the error
    // that a failed deletion brings; the other way round, both sides would wait until the timeout.
    auto request = run([](project::RequestReceiver& rx) -> tavmir_async::Task<std::optional<project::ProjectActorRequest>> {
      co_return co_await tavmir_async::timeout(5s, rx.recv());
    }(channel.second));
    if (!request) return "<closed>";
    // Left as it is made, the outcome stands for success; with `failure` it becomes an error with
    // that text, which the effect is expected to log.
    project::DoneOutcome outcome;
    if (failure) outcome = tavmir::Error(*failure);
    if (auto* medias = std::get_if<project::ProjectActorRequest::DeleteMedias>(&request->value)) {
      medias->reply.send(outcome);
      return "DeleteMedias " + medias->project_id;
    }
    // The text notes id and path, with "-" for one that is absent: a request with just the id "p"
    // gives "Delete p -".
    if (auto* remove = std::get_if<project::ProjectActorRequest::Delete>(&request->value)) {
      remove->reply.send(outcome);
      return "Delete " + remove->project_id.value_or("-") + " " +
             (remove->project_path ? remove->project_path->string() : std::string("-"));
    }
    // A request of another kind gets no reply. The text matches none of the expected ones, so the
    // test fails at its comparison.
    return "<other>";
  }
  // Like Effects::nothing_sent(), one look without waiting that takes out what it finds, so it
  // belongs after a step that shows the effect has passed the point in question.
  bool idle() { return channel.second.try_recv() == std::nullopt; }
};

// Level and buttons are the same for the boxes of these tests, so just the words and the modality
// are passed in. Tests compare whole boxes, so a changed button set fails them as a changed word
// does.
dialog::MessageDialog warning_box(std::string title, std::string text, bool system_modal) {
  return dialog::MessageDialog{std::move(title), std::move(text), system_modal, dialog::MessageDialogLevel::Warning,
                               dialog::DialogButtons::OkCancel};
}

// Project "p" with the scene "empty" and the scene "full" that holds one take without clips.
GenericCommand project_with_scenes() {
  Project project;
  project.id = "p";
  Scene empty;
  empty.id = "empty";
  Scene full;
  full.id = "full";
  Take take;
  take.id = "t";
  // The key in the map repeats the take's own id, as it does for the scenes and the project:
  // scopes name things by these strings and the tests look them up by key.
  full.takes.emplace("t", take);
  project.scenes.emplace("empty", empty);
  project.scenes.emplace("full", full);
  RootPatch root;
  root.projects_minsert.emplace("p", project);
  return patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt);
}

TEST(Deletion, ContentsAndProjectAskOnceAndOnlyOkDeletes) {
  const std::string contents_text = " in the project? THE ACTION IS IRREVERSIBLE.";
  struct Case {
    bool medias;
    bool takes;
    std::string word;
  };
  // Three sets of flags with two answers each give six runs. Every run gets its own Effects, actor
  // and dialogs, so nothing left in a queue can leak into the next one.
  for (const Case& c : std::vector<Case>{{true, true, "medias and takes"}, {true, false, "medias"}, {false, true, "takes"}}) {
    for (Answer answer : {Answer::Ok, Answer::Cancel}) {
      Effects fx;
      ProjectDouble actor;
      auto dialogs = std::make_shared<AnsweringDialogs>(std::vector<Answer>{answer});
      fx.context.dialogs = dialogs;
      fx.context.project = actor.handle;
      // The same text goes into the request and into the expected change, which shows that the
      // flags are passed on as they came.
      const std::string payload = std::string(R"("delete_medias":)") + (c.medias ? "true" : "false") +
                                  R"(,"delete_takes":)" + (c.takes ? "true" : "false");
      fx.dispatch(of_json(R"({"kind":"request.project.contents.delete",)" + payload + "}", project_scope("p"), 5));
      if (answer == Answer::Ok) {
        // The records first, without an interaction id: the deletion is not undone. No file
        // goes before the store has taken it.
        const GenericCommand change =
            of_json(R"({"kind":"project.contents.delete",)" + payload + "}", project_scope("p"));
        EXPECT_EQ(fx.next(), change);
        // next() has already answered for the store, but the step that follows the store has not
        // been run yet. A request in the actor's queue now would mean that files could go before
        // their records.
        EXPECT_TRUE(actor.idle());
        // Once it has, the files of the media go with them.
        run([](const command::CommandActorContext& ctx, GenericCommand c) -> tavmir_async::Task<void> {
          // The test's queue stands in for the command actor's, so nothing runs the step after the
          // store by itself; the test has to call it.
          command::dispatch_post_store_effect(ctx, c);
          co_return;
        }(fx.context, change));
        // With takes alone there are no media files to remove, and the idle() check further down
        // confirms that the actor is not asked.
        if (c.medias) {
          EXPECT_EQ(actor.serve(), "DeleteMedias p");
        }
      }
      // After a Cancel nothing is sent and nothing is logged, so the answered box is the one thing
      // to wait for before the checks that nothing happened.
      EXPECT_EQ(dialogs->shown(1),
                (std::vector<dialog::MessageDialog>{warning_box(
                    "Delete ALL " + c.word + "?",
                    "Are you REALLY sure you want to delete all " + c.word + contents_text, true)}));
      EXPECT_TRUE(actor.idle());
      EXPECT_TRUE(fx.nothing_sent());
      EXPECT_TRUE(fx.errors(0).empty());
    }
  }

  // Neither flag: refused before any box.
  Effects fx;
  ProjectDouble actor;
  // Without answers, a box would throw and log a different error, so the refusal is shown to come
  // before the question.
  auto dialogs = std::make_shared<AnsweringDialogs>(std::vector<Answer>{});
  fx.context.dialogs = dialogs;
  fx.context.project = actor.handle;
  fx.dispatch(of_json(R"({"kind":"request.project.contents.delete","delete_medias":false,"delete_takes":false})",
                      project_scope("p")));
  EXPECT_EQ(fx.errors(1),
            (std::vector<std::string>{"Failed to dispatch command: Invalid delete project contents command"}));
  EXPECT_TRUE(dialogs->shown().empty());

  // A failed deletion of the files is told.
  dialogs = std::make_shared<AnsweringDialogs>(std::vector<Answer>{Answer::Ok, Answer::Cancel});
  // The post-store step below asks nothing, so both answers are left for the two project deletions
  // at the end: Ok for the first and Cancel for the second.
  fx.context.dialogs = dialogs;
  run([](const command::CommandActorContext& ctx, GenericCommand c) -> tavmir_async::Task<void> {
    command::dispatch_post_store_effect(ctx, c);
    co_return;
  }(fx.context, of_json(R"({"kind":"project.contents.delete","delete_medias":true,"delete_takes":true})",
                        project_scope("p"))));
  EXPECT_EQ(actor.serve("disk gone"), "DeleteMedias p");
  // errors(2) counts the refusal of the flags from above; the line from the failed file deletion
  // is the last one.
  EXPECT_EQ(fx.errors(2).back(), "Failed to dispatch command: disk gone");
  EXPECT_TRUE(fx.nothing_sent());

  // The project: its path and id go to the actor as they came; a cancel does nothing.
  fx.dispatch(of_json(R"({"kind":"request.project.delete","project_id":"p"})"));
  EXPECT_EQ(actor.serve("Project not found"), "Delete p -");
  EXPECT_EQ(fx.errors(3).back(), "Failed to dispatch command: Project not found");
  fx.dispatch(of_json(R"({"kind":"request.project.delete","project_path":"/x/My.tavmir"})"));
  // Two boxes in total, the second of them cancelled. Waiting for it makes the checks below
  // meaningful: still three errors, and no request to the actor.
  EXPECT_EQ(dialogs->shown(2).size(), 2u);
  EXPECT_EQ(dialogs->shown().back(),
            warning_box("Delete project?",
                        "Are you REALLY sure you want to delete this project? THE ACTION IS IRREVERSIBLE.", true));
  EXPECT_EQ(fx.errors(3).size(), 3u);
  EXPECT_TRUE(actor.idle());
}

TEST(Deletion, WithoutDialogsNothingIsDeleted) {
  Effects fx;
  ProjectDouble actor;
  fx.context.project = actor.handle;
  // The scene "full" has to exist with its take: a missing scene fails with a different error, and
  // one without takes is deleted without a box, so neither would show that the dialogs are needed.
  fx.apply(project_with_scenes());
  fx.dispatch(of_json(R"({"kind":"request.project.contents.delete","delete_medias":true,"delete_takes":true})",
                      project_scope("p")));
  fx.dispatch(of_json(R"({"kind":"request.project.delete","project_id":"p"})"));
  fx.dispatch(of_json(R"({"kind":"request.project.scene.delete"})", Scope::Scene{SceneScope{"p", "full"}}));
  fx.dispatch(of_json(R"({"kind":"request.take.delete","close_take_preview_dialog":true})",
                      Scope::Take{TakeScope{"p", "full", "t"}}));
  auto errors = fx.errors(4);
  // Four requests give the same line four times, so no sorting is needed here.
  EXPECT_EQ(errors, std::vector<std::string>(4, "Failed to dispatch command: Native dialogs are not available yet"));
  EXPECT_TRUE(actor.idle());
  EXPECT_TRUE(fx.nothing_sent());
}

TEST(Deletion, SceneAsksOnlyWithTakesAndTakeAlwaysAsks) {
  Effects fx;
  fx.apply(project_with_scenes());
  // In order: the scene declined, the scene accepted, the take declined, the take accepted, and
  // the take without a scope accepted. The requests that must not ask have no answer here, so an
  // extra box would shift the later answers and fail the test.
  auto dialogs = std::make_shared<AnsweringDialogs>(
      std::vector<Answer>{Answer::Cancel, Answer::Ok, Answer::Cancel, Answer::Ok, Answer::Ok});
  fx.context.dialogs = dialogs;
  const Scope empty = Scope::Scene{SceneScope{"p", "empty"}};
  const Scope full = Scope::Scene{SceneScope{"p", "full"}};
  const Scope take = Scope::Take{TakeScope{"p", "full", "t"}};
  const dialog::MessageDialog scene_box =
      warning_box("Delete scene with recordings?",
                  "This scene contains recorded tracks. If you proceed, the recordings will be lost. Do you want to "
                  "proceed?",
                  true);
  const dialog::MessageDialog take_box = warning_box("Delete take?", "Are you sure you want to delete this take?", false);

  // No takes: no box.
  GenericCommand request = of_json(R"({"kind":"request.project.scene.delete"})", empty, 8);
  // The interaction id 8 is kept in the follow-up, while the transaction is not: the expected
  // command is built without one.
  request.transaction = 2;
  fx.dispatch(request);
  EXPECT_EQ(fx.next(), of_json(R"({"kind":"project.scene.delete"})", empty, 8));
  EXPECT_TRUE(dialogs->shown().empty());

  // Declined: an error, nothing sent; then accepted.
  fx.dispatch(of_json(R"({"kind":"request.project.scene.delete"})", full, 9));
  EXPECT_EQ(fx.errors(1), (std::vector<std::string>{"Failed to dispatch command: Scene deletion was not confirmed"}));
  EXPECT_TRUE(fx.nothing_sent());
  fx.dispatch(of_json(R"({"kind":"request.project.scene.delete"})", full, 9));
  EXPECT_EQ(fx.next(), of_json(R"({"kind":"project.scene.delete"})", full, 9));

  // Gone: no box.
  fx.dispatch(of_json(R"({"kind":"request.project.scene.delete"})", Scope::Scene{SceneScope{"p", "gone"}}));
  // The scene is looked up before anything is asked, so a missing one ends in its own error and
  // uses up no answer.
  EXPECT_EQ(fx.errors(2).back(), "Failed to dispatch command: Scene not found for scene delete command");

  // Take: a decline is quiet; an accept deletes and closes the preview when asked.
  fx.dispatch(of_json(R"({"kind":"request.take.delete","close_take_preview_dialog":true})", take, 4));
  // A declined take leaves no error to wait for. The box must have been answered before the next
  // request goes out, or the two requests could compete for the Cancel and the Ok.
  EXPECT_EQ(dialogs->shown(3).size(), 3u);
  fx.dispatch(of_json(R"({"kind":"request.take.delete","close_take_preview_dialog":true})", take, 4));
  EXPECT_EQ(fx.next(), of_json(R"({"kind":"take.delete"})", take, 4));
  // The close follows the delete as a command of its own, with the project's scope in place of the
  // take's and without the interaction id.
  EXPECT_EQ(fx.next(), of_json(R"({"kind":"project.take_preview_dialog.close"})", project_scope("p")));
  // Without a scope there is no project whose preview could be closed.
  fx.dispatch(of_json(R"({"kind":"request.take.delete","close_take_preview_dialog":true})"));
  EXPECT_EQ(fx.next(), of_json(R"({"kind":"take.delete"})"));

  EXPECT_EQ(dialogs->shown(), (std::vector<dialog::MessageDialog>{scene_box, scene_box, take_box, take_box, take_box}));
  // Still the two errors of the scene requests: declining a take logs nothing, unlike declining a
  // scene.
  EXPECT_EQ(fx.errors(2).size(), 2u);
  EXPECT_TRUE(fx.nothing_sent());
}

// A merge takes the merged scene's takes out of the project: it asks as the scene's delete
// does, and once answered OK it is one step of the undo history.
TEST(Deletion, AMergeThatRemovesTakesAsksAndIsUndoneInOneStep) {
  Effects fx;
  Project project;
  project.id = "p";
  struct Held {
    const char* id;
    const char* key;
    const char* take;
  };
  // The `key` values set the order of the scenes: "first" (a), "full" (b), "empty" (c). So "full"
  // has a scene before it to merge into, and "first" has none. A null `take` makes a scene without
  // takes.
  for (const Held& held : {Held{"first", "a", "t1"}, Held{"full", "b", "t2"}, Held{"empty", "c", nullptr}}) {
    Scene scene;
    scene.id = held.id;
    scene.seq.value = held.key;
    // operator[] creates the take under its key, and the assignment gives it the same id.
    if (held.take != nullptr) scene.takes[held.take].id = held.take;
    project.scenes.emplace(held.id, scene);
  }
  RootPatch root;
  root.projects_minsert.emplace("p", project);
  fx.apply(patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt));
  auto dialogs = std::make_shared<AnsweringDialogs>(std::vector<Answer>{Answer::Cancel, Answer::Ok});
  fx.context.dialogs = dialogs;
  auto at = [](const std::string& id) { return Scope{Scope::Scene{SceneScope{"p", id}}}; };
  const std::string request = R"({"kind":"request.project.scene.merge_with_previous"})";
  const std::string merge = R"({"kind":"project.scene.merge_with_previous"})";

  // No takes to lose, or none that a merge of the first scene would take: no box.
  fx.dispatch(of_json(request, at("empty"), 3));
  EXPECT_EQ(fx.next(), of_json(merge, at("empty"), 3));
  // "first" does hold the take "t1", but with no scene before it the merge would remove nothing.
  // The request is relayed without a box all the same.
  fx.dispatch(of_json(request, at("first"), 3));
  EXPECT_EQ(fx.next(), of_json(merge, at("first"), 3));
  EXPECT_TRUE(dialogs->shown().empty());

  // Takes: the scene delete's box; Cancel sends nothing.
  fx.dispatch(of_json(request, at("full"), 4));
  EXPECT_EQ(fx.errors(1), (std::vector<std::string>{"Failed to dispatch command: Scene merge was not confirmed"}));
  EXPECT_TRUE(fx.nothing_sent());
  fx.dispatch(of_json(request, at("full"), 5));
  // Kept because it is applied to the store further down: the undo is tested on the very command
  // that the effect sent.
  GenericCommand merged = fx.next();
  EXPECT_EQ(merged, of_json(merge, at("full"), 5));
  const dialog::MessageDialog scene_box =
      warning_box("Delete scene with recordings?",
                  "This scene contains recorded tracks. If you proceed, the recordings will be lost. Do you want to "
                  "proceed?",
                  true);
  EXPECT_EQ(dialogs->shown(), (std::vector<dialog::MessageDialog>{scene_box, scene_box}));
  // Reads a fresh copy of the project at each call, so `before` stays as it was while the store
  // changes.
  auto held = [&fx] { return run(fx.store.view().read()).root.projects.at("p"); };
  const Project before = held();
  fx.apply(merged);
  EXPECT_FALSE(held().scenes.contains("full"));
  // A single undo has to restore the project as a whole, the scene "full" and its take included;
  // the comparison with `before` would show a merge that was split over two steps.
  run(fx.store.undo("p"));
  EXPECT_EQ(held(), before);

  // Without the boxes nothing is merged away.
  fx.context.dialogs = nullptr;
  // The undo has brought "full" back with its take, so this merge has to ask again, and without
  // dialogs it must fail rather than go ahead.
  fx.dispatch(of_json(request, at("full"), 6));
  EXPECT_EQ(fx.errors(2).back(), "Failed to dispatch command: Native dialogs are not available yet");
  EXPECT_TRUE(fx.nothing_sent());
}

// A follow-up that the store refuses once its box was answered OK is told in the refusal's
// words, whichever box asked.
TEST(Deletion, AFollowUpRefusedAfterItsBoxIsToldInTheRefusalsWords) {
  struct Case {
    const char* request;
    Scope scope;
    const char* follow_up;
    const char* title;
  };
  const Scope full = Scope::Scene{SceneScope{"p", "full"}};
  const Case cases[] = {
      {R"({"kind":"request.project.scene.delete"})", full, "project.scene.delete", "Scene was not deleted"},
      {R"({"kind":"request.project.scene.merge_with_previous"})", full, "project.scene.merge_with_previous",
       "Scene was not merged"},
      {R"({"kind":"request.project.contents.delete","delete_medias":false,"delete_takes":true})", project_scope("p"),
       "project.contents.delete", "Takes were not deleted"},
      {R"({"kind":"request.take.delete"})", Scope::Take{TakeScope{"p", "t2", "full"}}, "take.delete",
       "Take was not deleted"},
  };
  // Each case gets its own store, queue and single Ok, so the one box it opens is accepted and the
  // test goes straight to the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Effects fx;
    ProjectDouble actor;
    fx.context.project = actor.handle;
    Project project;
    project.id = "p";
    // Two scenes with a take each, in the order "first", "full", so that the merge of "full" has a
    // scene to go into and a take to lose. Both are needed for its box to appear.
    for (const auto& [id, key, take] : {std::tuple{"first", "a", "t1"}, std::tuple{"full", "b", "t2"}}) {
      Scene scene;
      scene.id = id;
      scene.seq.value = key;
      scene.takes[take].id = take;
      project.scenes.emplace(id, scene);
    }
    RootPatch root;
    root.projects_minsert.emplace("p", project);
    fx.apply(patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt));
    fx.context.dialogs = std::make_shared<AnsweringDialogs>(std::vector<Answer>{Answer::Ok});
    fx.dispatch(of_json(c.request, c.scope));
    // Takes the follow-up out of the queue and answers it with an error in place of the store. The
    // effect is still waiting for that answer, and tells the user of the refusal by sending
    // another command.
    const GenericCommand refused = fx.refuse("Refused here");
    EXPECT_EQ(command::wire_name(refused.kind), c.follow_up);
    const GenericCommand told = fx.next();
    const auto* create = told.kind.get_if<CommandKind::NotificationCreate>();
    ASSERT_NE(create, nullptr) << command::wire_name(told.kind);
    EXPECT_EQ(create->notification.title, c.title);
    // The description is the refusal's own text with a full stop added: "Refused here" becomes
    // "Refused here.".
    EXPECT_EQ(create->notification.description, std::optional<std::string>("Refused here."));
    EXPECT_EQ(create->notification.kind, tavmir_store::NotificationKind::Failure);
    EXPECT_TRUE(fx.nothing_sent());
  }
}

// Ctrl+Z after a take recorded into a scene that the page made: the undo would take the take
// away with the scene, so it asks first as the scene's delete does. Without the boxes, or
// answered Cancel, nothing changes; OK undoes the scene whole, and the redo brings it back
// with its take without asking.
TEST(Deletion, AnUndoThatTakesARecordedTakeAwayAsksFirst) {
  Effects fx;
  Project project;
  project.id = "p";
  project.scenes["first"].id = "first";
  project.scenes["first"].seq.value = "a";
  RootPatch root;
  root.projects_minsert.emplace("p", project);
  fx.apply(patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt));
  tavmir_store::CommandKind::ProjectSceneCreate scene{};
  scene.scene.id = "new";
  scene.after = "first";
  GenericCommand made;
  made.kind = std::move(scene);
  made.scope = project_scope("p");
  // The scene is created with an interaction id, as a change made from the page, so that it
  // becomes a step that can be undone.
  made.interaction = 3;
  fx.apply(made);
  // The recording's take, stopped and finished.
  tavmir_store::CommandKind::TakeCreate recorded{};
  recorded.take.id = "t";
  recorded.take.clips["c"].id = "c";
  // Names the media "m" that the same command brings along below, so the clip refers to something
  // that exists and is ready.
  recorded.take.clips["c"].media = "m";
  recorded.medias.emplace_back().id = "m";
  recorded.medias.back().status = MediaStatus::Ready{};
  GenericCommand take;
  take.kind = std::move(recorded);
  // The take goes into the new scene without an interaction id and makes no undo step of its own:
  // the next undo is that of the scene, which would remove the take with it.
  take.scope = Scope::Scene{SceneScope{"p", "new"}};
  fx.apply(take);

  auto held = [&fx] { return run(fx.store.view().read()).root.projects.at("p"); };
  // The undo and redo effects change the store without sending a command to the test's queue, so
  // the store itself is polled. The condition is checked once more at the end, so a timeout gives
  // false instead of hanging.
  auto until = [&held](auto done) {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!done(held()) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    return done(held());
  };
  const Project before = held();
  const GenericCommand undo = of_json(R"({"kind":"request.undo"})", project_scope("p"));
  fx.dispatch(undo);
  // Waiting for the error first makes the comparison below meaningful: the request is over, and
  // the project is still the same.
  EXPECT_EQ(fx.errors(1), (std::vector<std::string>{"Failed to dispatch command: Native dialogs are not available yet"}));
  EXPECT_EQ(held(), before);

  auto dialogs = std::make_shared<AnsweringDialogs>(std::vector<Answer>{Answer::Cancel, Answer::Ok});
  fx.context.dialogs = dialogs;
  fx.dispatch(undo);
  // Waits until the Cancel has been used up, so that the second undo is the one that gets the Ok.
  EXPECT_EQ(dialogs->shown(1).size(), 1u);
  EXPECT_EQ(held(), before);
  fx.dispatch(undo);
  EXPECT_TRUE(until([](const Project& p) { return !p.scenes.contains("new"); }));
  fx.dispatch(of_json(R"({"kind":"request.redo"})", project_scope("p")));
  // Compares the whole project, so the scene must come back with its take, clip and place in the
  // order.
  EXPECT_TRUE(until([&before](const Project& p) { return p == before; }));
  const dialog::MessageDialog scene_box =
      warning_box("Delete scene with recordings?",
                  "This scene contains recorded tracks. If you proceed, the recordings will be lost. Do you want to "
                  "proceed?",
                  true);
  // Two boxes for the two undo requests and none for the redo. The error count stays at 1, since a
  // cancelled undo logs nothing.
  EXPECT_EQ(dialogs->shown(), (std::vector<dialog::MessageDialog>{scene_box, scene_box}));
  EXPECT_EQ(fx.errors(1).size(), 1u);
  EXPECT_TRUE(fx.nothing_sent());
}

// ---------------------------------------------------------------- windows

TEST(TeleprompterWindow, OpenWaitsForTheWindowActorsAnswerAndCloseOnlyQueues) {
  namespace window = actors::window;
  Effects fx;
  fx.dispatch(of_json(R"({"kind":"request.teleprompter_window.open"})"));
  EXPECT_EQ(fx.errors(1), (std::vector<std::string>{"Failed to dispatch command: The effect of "
                                                    "'request.teleprompter_window.open' is not available yet"}));

  auto [tx, rx] = tavmir_async::mpsc::channel<window::WindowActorRequest>(8);
  fx.context.window.emplace(tx, tavmir_async::broadcast::Sender<window::WindowActorEvent>(32), window::StopPair{});
  // A structured binding cannot be captured by its plain name before C++20; the init-capture gives
  // the lambda a reference of its own to the receiver.
  auto next = [&rx = rx]() {
    return run([](tavmir_async::mpsc::Receiver<window::WindowActorRequest>& rx)
                   -> tavmir_async::Task<std::optional<window::WindowActorRequest>> {
      co_return co_await tavmir_async::timeout(5s, rx.recv());
    }(rx));
  };
  fx.dispatch(of_json(R"({"kind":"request.teleprompter_window.open"})"));
  auto open = next();
  ASSERT_TRUE(open);
  auto* request = std::get_if<window::WindowActorRequest::OpenTeleprompterWindow>(&open->value);
  ASSERT_NE(request, nullptr);
  // The effect of "open" waits for this answer. Once it has a window id it ends without an error,
  // which the error counts below confirm.
  request->reply.send(7);
  // A window that could not be made: the reply is dropped.
  fx.dispatch(of_json(R"({"kind":"request.teleprompter_window.open"})"));
  open = next();
  ASSERT_TRUE(open);
  // Destroys the request together with its unused reply channel. The waiting effect sees the
  // channel closed and reports that as its error, so it does not wait for ever.
  open.reset();
  EXPECT_EQ(fx.errors(2).back(), "Failed to dispatch command: channel closed");

  fx.dispatch(of_json(R"({"kind":"request.teleprompter_window.close"})"));
  auto close = next();
  ASSERT_TRUE(close);
  // No reply is sent for the close, and yet the error count stays at 2: the effect is done once
  // its request is in the queue.
  EXPECT_TRUE(std::holds_alternative<window::WindowActorRequest::CloseTeleprompterWindow>(close->value));
  EXPECT_EQ(fx.errors(2).size(), 2u);
  EXPECT_TRUE(fx.nothing_sent());
}

TEST(WindowRequests, DevtoolsMenuAndTeleprompterTransparency) {
  namespace window = actors::window;
  Effects fx;
  auto [tx, rx] = tavmir_async::mpsc::channel<window::WindowActorRequest>(8);
  fx.context.window.emplace(tx, tavmir_async::broadcast::Sender<window::WindowActorEvent>(32), window::StopPair{});
  auto [menu_tx, menu_rx] = tavmir_async::mpsc::channel<actors::menu::MenuActorRequest>(8);
  fx.context.menu.emplace(menu_tx);
  auto next = [&rx = rx]() {
    return run([](tavmir_async::mpsc::Receiver<window::WindowActorRequest>& rx)
                   -> tavmir_async::Task<std::optional<window::WindowActorRequest>> {
      co_return co_await tavmir_async::timeout(5s, rx.recv());
    }(rx));
  };

  fx.dispatch(of_json(R"({"kind":"request.open_devtools"})"));
  auto devtools = next();
  ASSERT_TRUE(devtools);
  EXPECT_TRUE(std::holds_alternative<window::WindowActorRequest::OpenDevtools>(devtools->value));

  GenericCommand menu = of_json(R"({"kind":"request.menu.show"})");
  // Must come back as the `window_id` of the menu request, so that the menu opens over the window
  // that asked.
  menu.source_window = 5;
  fx.dispatch(menu);
  auto shown = run([](tavmir_async::mpsc::Receiver<actors::menu::MenuActorRequest>& rx)
                       -> tavmir_async::Task<std::optional<actors::menu::MenuActorRequest>> {
    co_return co_await tavmir_async::timeout(5s, rx.recv());
  }(menu_rx));
  ASSERT_TRUE(shown);
  const auto* show_menu = std::get_if<actors::menu::MenuActorRequest::ShowMenu>(&shown->value);
  ASSERT_NE(show_menu, nullptr);
  EXPECT_EQ(show_menu->window_id, 5u);

  // After the store step: the window first, then the stored setting, the value unchanged.
  for (const std::string value : {"0.25", "null"}) {
    // This request has its effect in the step after the store, so dispatch(), which runs the step
    // before it, is not used here.
    run([](const command::CommandActorContext& ctx, GenericCommand c) -> tavmir_async::Task<void> {
      command::dispatch_post_store_effect(ctx, c);
      co_return;
    }(fx.context, of_json(R"({"kind":"request.settings.teleprompter_transparency.update","teleprompter_transparency":)" +
                          value + "}")));
    auto set = next();
    ASSERT_TRUE(set);
    const auto* transparency = std::get_if<window::WindowActorRequest::SetTeleprompterTransparency>(&set->value);
    ASSERT_NE(transparency, nullptr);
    // JSON null has to arrive as an empty optional, not as 0: the absence of a value is passed on
    // as such, both to the window and to the setting checked next.
    EXPECT_EQ(transparency->transparency, value == "null" ? std::nullopt : std::optional<double>(0.25));
    EXPECT_EQ(fx.next(), of_json(R"({"kind":"settings.teleprompter_transparency.update","teleprompter_transparency":)" +
                                 value + "}"));
  }
  EXPECT_TRUE(fx.errors(0).empty());
}

// ---------------------------------------------------------------- account and update

TEST_F(ShellTest, AccountAndUpdateRequestsReachTheirActors) {
  Effects fx;
  env_.set("TAVMIR_ACCOUNTS_BASE_URL", "https://accounts.example.test");
  fx.context.sign_in = std::make_shared<actors::deep_link::PendingSignIn>();
  // Nothing is expected before the login page has been opened; otherwise the positive check
  // further down would prove nothing.
  EXPECT_FALSE(fx.context.sign_in->take());
  fx.dispatch(of_json(R"({"kind":"request.account.open_login_url"})"));
  // The base address appears twice: plain in front of the sign-in path, and percent-encoded inside
  // `redirectUrl`, where ":" becomes %3A and "/" becomes %2F so that it stays a single query
  // value.
  EXPECT_EQ(launched(1),
            "https://accounts.example.test/sign-in?redirectUrl=https%3A%2F%2Faccounts.example.test%2Fauthorize-desktop"
            "\n--\n");
  // The page is open: one account link is now expected (marked once the launcher returned).
  bool marked = false;
  // The launcher's log is written before the script returns, and the mark is set after that, so
  // the mark can come a little later than launched(1). take() also clears it, so the loop stops at
  // the first true.
  for (auto until = std::chrono::steady_clock::now() + 5s; !marked && std::chrono::steady_clock::now() < until;) {
    marked = fx.context.sign_in->take();
    if (!marked) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(marked);
  // The mark is good for one link: the second take() finds it already used.
  EXPECT_FALSE(fx.context.sign_in->take());

  fx.dispatch(of_json(R"({"kind":"request.account.logout"})"));
  EXPECT_EQ(fx.errors(1), (std::vector<std::string>{"Failed to dispatch command: The effect of "
                                                    "'request.account.logout' is not available yet"}));
  auto [account_tx, account_rx] = tavmir_async::mpsc::channel<actors::account::AccountRequest>(32);
  auto [update_tx, update_rx] = tavmir_async::mpsc::channel<actors::update::UpdateRequest>(32);
  fx.context.account.emplace(account_tx);
  fx.context.update.emplace(update_tx);
  auto next = [](tavmir_async::mpsc::Receiver<actors::update::UpdateRequest>& rx) {
    auto got = run([](tavmir_async::mpsc::Receiver<actors::update::UpdateRequest>& rx)
                       -> tavmir_async::Task<std::optional<actors::update::UpdateRequest>> {
      co_return co_await tavmir_async::timeout(5s, rx.recv());
    }(rx));
    if (!got) return std::string("<none>");
    return std::string(*got == actors::update::UpdateRequest::CheckForUpdates ? "check_for_updates" : "update");
  };
  auto next_account = [&account_rx = account_rx] {
    return run([](tavmir_async::mpsc::Receiver<actors::account::AccountRequest>& rx)
                   -> tavmir_async::Task<std::optional<actors::account::AccountRequest>> {
      co_return co_await tavmir_async::timeout(5s, rx.recv());
    }(account_rx));
  };
  // Turns the request into its debug text, which is enough for the requests without a payload;
  // "authorize" is read through next_account() instead, because its token has to be checked too.
  auto next_name = [&] {
    auto got = next_account();
    return got ? tavmir_serde::debug_string(*got) : std::string("<none>");
  };
  fx.dispatch(of_json(R"({"kind":"request.account.authorize","token":"secret-token"})"));
  auto authorized = next_account();
  ASSERT_TRUE(authorized);
  const auto* authorize = std::get_if<actors::account::AccountRequest::Authorize>(&authorized->value);
  ASSERT_NE(authorize, nullptr);
  EXPECT_EQ(authorize->token, "secret-token");
  // What a log line would show of the request hides the token.
  EXPECT_EQ(tavmir_serde::debug_string(*authorized), "Authorize { token: <hidden> }");
  fx.dispatch(of_json(R"({"kind":"request.account.refresh_data"})"));
  EXPECT_EQ(next_name(), "RefreshData");
  fx.dispatch(of_json(R"({"kind":"request.account.logout"})"));
  EXPECT_EQ(next_name(), "Logout");
  for (const std::string tag : {"request.check_for_updates", "request.update"}) {
    run([](const command::CommandActorContext& ctx, GenericCommand c) -> tavmir_async::Task<void> {
      command::dispatch_post_store_effect(ctx, c);
      co_return;
    }(fx.context, of_json(R"({"kind":")" + tag + R"("})")));
    // "request." has eight characters, so substr(8) leaves "check_for_updates" and "update", the
    // names that next() returns.
    EXPECT_EQ(next(update_rx), tag.substr(8));
  }
  // The one error is that of the logout sent before the account actor was in place; the requests
  // after it added none.
  EXPECT_EQ(fx.errors(1).size(), 1u);
}

}  // namespace command_effects_test
