// Deep links and second-start requests: the link grammar, the deep link actor with the
// pending sign-in, and the external command actor over a broadcast like the IPC manager's.

#include "process/main/runtime/actors/deep_link/actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "app/app_support.hpp"
#include "process/main/runtime/actors/external_command/actor.hpp"
#include "tavmir_base/error.hpp"

namespace deep_link_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace deep_link = actors::deep_link;
using app_support::Lines;
using app_support::next_command;
using app_support::run;
using tavmir_store::GenericCommand;
using namespace std::chrono_literals;

// Folds a parse into one string so that a table row can hold either result: "token=" plus the
// token on success, "error=" plus the message for a tavmir::Error. An exception of another type is
// not caught here and fails the calling test.
std::string parse_outcome(const std::string& link) {
  try {
    GenericCommand command = deep_link::parse_deep_link(link);
    const auto* authorize = command.kind.get_if<tavmir_store::CommandKind::RequestAccountAuthorize>();
    if (authorize == nullptr) return "<other command>";
    // A link may set nothing but the kind; a scope, transaction, interaction or source window on
    // the command turns the outcome into a text that no row expects.
    if (command.scope || command.transaction || command.interaction || command.source_window) return "<extra fields>";
    return "token=" + authorize->token;
  } catch (const tavmir::Error& e) {
    return "error=" + e.alternate_form();
  }
}

TEST(DeepLinkGrammar, EveryRowOfTheGrammar) {
  // The UTF-8 bytes of the ellipsis character, which stands in error texts for the part of the
  // link that was cut off.
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string link;
    std::string outcome;
  } cases[] = {
      {"tavmir://account/authorize/abc", "token=abc"},
      {"tavmir-dev://account/authorize/abc", "token=abc"},
      {"TAVMIR://account/authorize/abc", "token=abc"},
      {"tavmir://account/authorize/abc/more/segments?q=1#frag", "token=abc"},
      {"tavmir://account/authorize/a%20b%2Fc", "token=a%20b%2Fc"},
      {"tavmir://account/authorize/", "token="},
      {"tavmir://account/authorize", "error=Missing token in account authorize deep link: tavmir://account/authorize"},
      {"tavmir://account", "error=Invalid account deep link URL: tavmir://account"},
      {"tavmir://account/", "error=Invalid deep link URL: tavmir://account/"},
      {"tavmir://Account/authorize/abc", "error=Invalid deep link URL: tavmir://Account/authorize/" + ellipsis},
      {"https://account/authorize/abc", "error=Invalid deep link URL: https://account/authorize/" + ellipsis},
      {"tavmir:account/authorize/abc", "error=Invalid deep link URL: tavmir:account/" + ellipsis},
      {"tavmir://account/other/abc", "error=Invalid deep link URL: tavmir://account/other/" + ellipsis},
      {"two words", "error=relative URL without a base"},
  };
  // The token is a single path segment taken as written: further segments, query and fragment are
  // dropped, and a%20b%2Fc keeps its escapes. A trailing slash after authorize gives an empty
  // token, while no slash at all is the missing-token error. The scheme matches in either case,
  // the host only in lower case.
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.link), c.outcome) << c.link;

  // What a WHATWG parser would repair is refused with the parser's message; the token is in
  // no error text.
  for (const std::string link : {"tavmir://account/authorize/ab c", "tavmir://account/authorize/\xC3\xA9t\xC3\xA9"}) {
    const std::string outcome = parse_outcome(link);
    EXPECT_TRUE(outcome.starts_with("error=")) << outcome;
    EXPECT_EQ(outcome.find("ab c"), std::string::npos) << outcome;
  }
}

TEST(DeepLinkGrammar, HostileTextsFailWithTheGrammarsTextsOnly) {
  const std::string big(1 << 20, 'a');
  // A token of 1,048,576 characters comes back whole, so the parser sets no length limit below
  // that.
  EXPECT_EQ(parse_outcome("tavmir://account/authorize/" + big), "token=" + big);
  // The explicit length 30 keeps the zero byte inside the first text, where a plain conversion
  // from a literal would stop. It counts 27 characters of prefix, the zero byte, the x and the
  // literal's own terminator.
  for (const std::string& link : {std::string("tavmir://account/authorize/\0x", 30), std::string("\xff\xfe:"),
                                 std::string("tavmir://[::1/authorize/x"), std::string("tavmir://account/authorize/%zz"),
                                 std::string(""), std::string(":"), std::string("tavmir:"), "tavmir://" + big}) {
    const std::string outcome = parse_outcome(link);  // never anything but a value or a tavmir::Error
    EXPECT_FALSE(outcome.empty());
    // The bound matters most for the last link, whose host alone is a megabyte: an error that
    // quoted it would far exceed 2048 bytes.
    EXPECT_LT(outcome.size(), 2048u) << "an error text quotes no whole link";
  }
}

// The scheme comes out in lower case, and the ellipsis appears only where something was dropped,
// be it a path, a query or the user and password before the host. A text that does not parse, like
// the last one with a space, keeps just its scheme.
TEST(DeepLinkGrammar, RedactionKeepsSchemeHostAndFirstSegment) {
  EXPECT_EQ(deep_link::redacted("TAVMIR://account/authorize/secret?x#y"), "tavmir://account/authorize/\xE2\x80\xA6");
  EXPECT_EQ(deep_link::redacted("tavmir://account"), "tavmir://account");
  EXPECT_EQ(deep_link::redacted("tavmir://u:pw@account"), "tavmir://account\xE2\x80\xA6");
  EXPECT_EQ(deep_link::redacted("tavmir://account/authorize secret"), "tavmir:\xE2\x80\xA6");
}

// A clock that stands still until the test moves it, so a lapse of half an hour needs no waiting.
// The counter is atomic and shared because the actor may read it on a runtime thread while the
// test holds its own reference.
struct ManualTime {
  std::shared_ptr<std::atomic<long long>> minutes = std::make_shared<std::atomic<long long>>(0);
  deep_link::PendingSignIn::Now now() const {
    // The closure holds the counter and not its value, so a later change of minutes shows in the
    // next call.
    return [m = minutes] { return std::chrono::steady_clock::time_point(std::chrono::minutes(m->load())); };
  }
};

TEST(DeepLinkActor, AnAccountLinkSignsInOnlyForOnePendingSignIn) {
  Lines lines(deep_link::kLogTarget);
  ManualTime time;
  auto sign_in = std::make_shared<deep_link::PendingSignIn>(time.now());
  auto [commands, sent] = actors::command::command_channel(16);
  // The lambda captures nothing and takes both arguments by value, which puts them in the
  // coroutine frame for as long as the task runs. Running it through the runtime means spawn is
  // called from inside a task.
  auto handle = run([](actors::command::CommandActorHandle c,
                       std::shared_ptr<deep_link::PendingSignIn> s) -> tavmir_async::Task<deep_link::DeepLinkActorHandle> {
    co_return deep_link::spawn(std::move(c), std::move(s));
  }(commands, sign_in));
  auto send = [&](const std::string& link) { run(handle.send(link)); };
  const std::string ignored = "Ignoring account deep link: no sign-in is pending";

  // None pending.
  send("tavmir://account/authorize/abc");
  // The actor works on its own, so this line must be seen before mark() below. Otherwise the first
  // link could be handled with a sign-in already pending and be accepted.
  ASSERT_TRUE(lines.wait_for(ignored, 1));
  // After the sign-in page was opened: one link, the next is ignored again.
  sign_in->mark();
  send("tavmir://account/authorize/abc");
  auto got = next_command(sent);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, app_support::command_of(R"({"kind":"request.account.authorize","token":"abc"})"));
  // The accepted link used up the mark, so the same link now counts as unasked for. The captured
  // lines add up over the test, which is why the expected count grows to 2 and then 3.
  send("tavmir://account/authorize/abc");
  ASSERT_TRUE(lines.wait_for(ignored, 2));
  // A sign-in started 30 minutes ago has lapsed.
  sign_in->mark();
  *time.minutes += 30;
  // The mark was set at minute 0 and the clock now reads 30, so a sign-in has lapsed at exactly 30
  // minutes and not just after.
  send("tavmir://account/authorize/abc");
  ASSERT_TRUE(lines.wait_for(ignored, 3));
  // A refused link is logged redacted and the next one is handled.
  sign_in->mark();
  // One mark serves both links: a link that fails to parse does not use up the pending sign-in, so
  // the valid one after it still goes through.
  send("tavmir://account/elsewhere/abc");
  send("tavmir://account/authorize/abc");
  // Links are handled in order, so once the second link's command is here the first one's failure
  // has been logged, and the check below can read it without waiting.
  got = next_command(sent);
  ASSERT_TRUE(got);
  EXPECT_EQ(lines.first_starting("Failed to handle deep link request: "),
            "Failed to handle deep link request: Invalid deep link URL: tavmir://account/elsewhere/\xE2\x80\xA6");
  // A closed command queue is the link's failure.
  { auto gone = std::move(sent); }
  // Without a pending sign-in the link would be ignored before it reached the closed queue, and
  // the failure would not show.
  sign_in->mark();
  send("tavmir://account/authorize/abc");
  ASSERT_TRUE(lines.wait_for("Failed to handle deep link request: channel closed"));
  // The token of the links above is "abc"; it may stand in no line of any target, neither for
  // accepted, ignored nor failed links.
  for (const auto& line : lines.everything()) EXPECT_EQ(line.find("abc"), std::string::npos) << line;
}

// ---------------------------------------------------------------- second starts

namespace window = actors::window;
namespace external = actors::external_command;
using Message = tavmir::ipc::manager::ExternalMessage;

struct ExternalFixture {
  tavmir_async::broadcast::Sender<Message> published{32};
  // Both ends of the command channel are optional so that a test can drop one early; resetting
  // sent closes the queue under the running actor.
  std::optional<actors::command::CommandActorHandle> commands;
  std::optional<actors::command::CommandReceiver> sent;
  tavmir_async::mpsc::Sender<window::WindowActorRequest> window_tx;
  tavmir_async::mpsc::Receiver<window::WindowActorRequest> window_rx;

  // Builds both channels once and hands them as pairs to the constructor below, which splits them
  // into members. The capacity is a parameter so that a test can make the command queue block.
  explicit ExternalFixture(std::size_t command_capacity = 64)
      : ExternalFixture(actors::command::command_channel(command_capacity),
                        tavmir_async::mpsc::channel<window::WindowActorRequest>(64)) {}
  ExternalFixture(std::pair<actors::command::CommandActorHandle, actors::command::CommandReceiver> c,
                  std::pair<tavmir_async::mpsc::Sender<window::WindowActorRequest>,
                            tavmir_async::mpsc::Receiver<window::WindowActorRequest>>
                      w)
      : commands(std::move(c.first)), sent(std::move(c.second)), window_tx(std::move(w.first)), window_rx(std::move(w.second)) {}

  // `before_running` publishes after the actor subscribed and before it runs, so it cannot race the actor.
  void start(const std::function<void()>& before_running = {}) {
    // The window actor is only a handle here: its requests land in window_rx, where the test reads
    // them.
    window::WindowActorHandle handle(window_tx, tavmir_async::broadcast::Sender<window::WindowActorEvent>(32),
                                     window::StopPair{});
    auto messages = published.subscribe();
    if (before_running) before_running();
    tavmir_async::spawn_on(app_support::rt().executor(), external::run(std::move(messages), *commands, std::move(handle)))
        .detach();
  }
  void publish(tavmir::ipc::IpcExternalMessage message) {
    published.send(std::make_shared<const tavmir::ipc::IpcExternalMessage>(std::move(message)));
  }
  // Takes the next window request and tells whether it asks for the main window. It has no short
  // limit of its own and waits up to the 20 seconds of run; a closed queue or another kind of
  // request gives false.
  bool activation() {
    auto got = run([](tavmir_async::mpsc::Receiver<window::WindowActorRequest>& rx)
                       -> tavmir_async::Task<std::optional<window::WindowActorRequest>> {
      co_return co_await rx.recv();
    }(window_rx));
    return got && std::holds_alternative<window::WindowActorRequest::ActivateMainWindow>(got->value);
  }
};

TEST(ExternalCommandActor, RequestsBecomeCommandsAndTheMainWindowComesToTheFront) {
  ExternalFixture f;
  f.start();
  f.publish({tavmir::ipc::IpcExternalMessage::RequestOpenProject{"/home/u/Demo.tvprojbundle"}});
  auto got = next_command(*f.sent);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, app_support::command_of(R"({"kind":"request.project.open","project_path":"/home/u/Demo.tvprojbundle",)"
                                          R"("template":null,"create_if_not_exist":false})"));
  EXPECT_TRUE(f.activation());
  f.publish({tavmir::ipc::IpcExternalMessage::RequestOpenDeepLink{"tavmir://x y"}});
  // The address has a space and would not pass the link grammar, yet it arrives unchanged: this
  // actor forwards the text without parsing it.
  got = next_command(*f.sent);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, app_support::command_of(R"({"kind":"request.deep_link.open","url":"tavmir://x y"})"));
  EXPECT_TRUE(f.activation());

  // The command actor gone: a line per request, and the window still comes to the front.
  Lines lines(external::kLogTarget);
  f.sent.reset();
  f.publish({tavmir::ipc::IpcExternalMessage::RequestOpenProject{"/p"}});
  // The failed forward does not skip the activation, so the user still sees the window.
  EXPECT_TRUE(f.activation());
  EXPECT_TRUE(lines.wait_for("unable to forward external command: channel closed"));
}

TEST(ExternalCommandActor, FortyRequestsToABlockedCommandQueueLogOneLag) {
  Lines lines(external::kLogTarget);
  // One slot for commands, which the line below fills, so the actor blocks on its first forward.
  // The window queue holds 64, enough for the activations of 32 requests that nobody reads.
  ExternalFixture f(1);
  // The command queue is full and nobody reads it.
  ASSERT_EQ(f.commands->try_send(GenericCommand{}), actors::Offer::Sent);
  // All 40 are published before the actor runs. The broadcast keeps 32, so the oldest 8 are lost
  // for certain and the result does not hang on timing.
  f.start([&f] {
    for (int i = 0; i < 40; ++i) {
      f.publish({tavmir::ipc::IpcExternalMessage::RequestOpenProject{"/p" + std::to_string(i)}});
    }
  });
  // Now drain: the actor reports the lost ones once and forwards the 32 that the broadcast kept.
  std::size_t forwarded = 0;
  // The first command out is the filler, which is no project request and is not counted. The loop
  // ends at 32 forwarded or after two seconds without a command, so a shortfall fails below and
  // does not hang.
  while (auto got = next_command(*f.sent, 2000ms)) {
    if (got->kind.get_if<tavmir_store::CommandKind::RequestProjectOpen>() != nullptr) ++forwarded;
    if (forwarded == 32) break;
  }
  EXPECT_EQ(lines.count_starting("Lagged external command events: "), 1u);
  EXPECT_EQ(forwarded, 32u);
}

}  // namespace deep_link_test
