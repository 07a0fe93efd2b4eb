// The code that the model generator writes beyond records, compiled and run over a toy
// schema (model/toy.tvs): an interface's requests, handle and dispatcher, events, a service's
// kind and host row, a task kind with its payloads and table, and the commands' effects.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/toy_body.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_model_fixture/toy_effects.hpp"
#include "tavmir_model_fixture/toy_interface.hpp"
#include "tavmir_model_fixture/toy_services.hpp"
#include "tavmir_model_fixture/toy_tasks.hpp"

// The hand-written parts the generated code calls: the affinity rule, the task's body and the
// service's body.
namespace toy::count {

// The kind's name and the path form one pair, so two requests of the same kind for the same file
// get equal affinities. Kind "count" with "/a.wav" gives {{"count", "/a.wav"}}, which the table
// test compares against.
tavmir_task::TaskAffinity kind_and_path_affinity(std::string_view kind, const std::filesystem::path& path) {
  return tavmir_task::TaskAffinity::from_pairs({{std::string(kind), path.string()}});
}

// The result is the length of the path's text, so no file is opened and "/a.wav" gives 6. The
// context parameter has no name and is never used, which lets the table test start the task with a
// null context.
tavmir_async::Task<CountResult> CountTask::execute(std::shared_ptr<tavmir_task::TaskContext>, const Args& args) {
  co_return CountResult{args.path.string().size()};
}

}  // namespace toy::count

namespace toy {

// Ends at once without reading its hand-over. The service test looks only at the host table's size
// and names, so this body has nothing to do.
tavmir_async::Task<void> run(tavmir::service::types::HandOver<Sample, ToyMain>) { co_return; }

}  // namespace toy

#include "tavmir_model_fixture/toy_host.hpp"
#include "tavmir_model_fixture/toy_task_table.hpp"

namespace toy_model_test {

namespace ta = tavmir_async;
using Reply = ta::oneshot::Sender<std::optional<std::string>>;

// Records each call the dispatcher makes, as plain members and as tasks.
struct Actor {
  // One list for all members, in the order they were called, so a test can check the order of
  // handling as well as the arguments.
  std::vector<std::string> calls;

  void authorize(std::string token) { calls.push_back("authorize " + token); }
  // A coroutine where the other members are plain functions, so the dispatcher has to await this
  // one and merely call the rest.
  ta::Task<void> ping() {
    calls.push_back("ping");
    co_return;
  }
  // Token holds a unique_ptr and cannot be copied, so the request must be moved all the way from
  // the sender to this parameter. A missing value is recorded as "-" and an empty token as -1.
  void put(std::string key, std::optional<std::string> value, toy::Mode mode, toy::Token token) {
    calls.push_back("put " + key + " " + value.value_or("-") + (mode == toy::Mode::Fast ? " fast " : " slow ") +
                    std::to_string(token.value ? *token.value : -1));
  }
  void sample(toy::Sample sample) { calls.push_back("sample " + std::to_string(sample.n)); }
  // Answers "k" only; a request that nobody waits for is noted.
  void lookup(std::string key, std::optional<Reply> reply) {
    // A request sent by warm arrives with no reply channel, while one sent by lookup has it.
    // Testing this first also guards the dereference in the next branch.
    if (!reply) {
      calls.push_back("warm " + key);
    } else if (key == "k") {
      reply->send(std::string("v"));
    }  // otherwise the reply is dropped unanswered
  }
  void register_id(std::string id) { calls.push_back("register " + id); }
  void relocate(std::filesystem::path to) { calls.push_back("relocate " + to.string()); }
};

// The coroutine owns the receiver but only refers to the actor, which must outlive it. Each
// dispatch is awaited before the next receive, so requests are handled one at a time and in order.
// The loop ends when recv yields nothing, which takes every sender being gone.
ta::Task<void> serve(ta::mpsc::Receiver<toy::ToyRequest> requests, Actor& actor) {
  while (auto request = co_await requests.recv()) co_await dispatch(actor, std::move(*request));
}

TEST(ToyInterface, TheHandleQueuesEachRequestAndTheDispatcherCallsItsMember) {
  auto runtime = ta::Runtime::current_thread();
  Actor actor;
  // The lambda is called on the spot and its coroutine reads the captures through the closure.
  // That closure is a temporary that lives until the whole block_on expression ends, so the
  // references stay valid while the coroutine runs.
  runtime.block_on([&]() -> ta::Task<void> {
    // The handle below is built from a copy of tx, so two senders exist. Both have to be destroyed
    // before the receiving loop can end.
    auto [tx, rx] = ta::mpsc::channel<toy::ToyRequest>(8);
    toy::ToyActorHandle handle(tx);
    auto served = ta::spawn(serve(std::move(rx), actor));
    co_await handle.authorize("s3cret");
    co_await handle.ping();
    toy::Token token{std::make_unique<int>(5)};
    co_await handle.put("k", std::string("v"), toy::Mode::Fast, std::move(token));
    toy::Sample three{3};
    co_await handle.sample(three);
    // Not awaited: an offer reports at once whether the request was queued. It relies on a free
    // slot, which the capacity of 8 leaves here.
    EXPECT_EQ(handle.register_id("r"), ta::mpsc::Offer::Sent);
    // The answer comes back on the request's own channel; a dropped one fails the wait.
    EXPECT_EQ(co_await handle.lookup("k"), "v");
    bool unanswered = false;
    try {
      // The actor answers only "k", so the reply sender for "other" is destroyed when its member
      // returns, and this wait ends with ChannelClosed.
      co_await handle.lookup("other");
    } catch (const ta::ChannelClosed&) {
      unanswered = true;
    }
    EXPECT_TRUE(unanswered);
    co_await handle.warm("w");
    co_await handle.relocate("/p");
    co_await handle.ping();  // every earlier request has been handled once this one has
    { auto gone = std::move(tx); }
    { auto gone = std::move(handle); }
    // Returns only after the serving loop has ended. If tx or the handle were still alive here,
    // the loop would keep waiting for requests and this join would never finish.
    co_await served.join();
  }());
  // The two lookups are absent because the actor records only those without a reply channel. "warm
  // w" therefore appears and "k" and "other" do not.
  EXPECT_EQ(actor.calls, (std::vector<std::string>{"authorize s3cret", "ping", "put k v fast 5", "sample 3",
                                                   "register r", "warm w", "relocate /p", "ping"}));
}

TEST(ToyInterface, AnOfferNeverWaitsAndASendToAClosedQueueThrows) {
  auto [tx, rx] = ta::mpsc::channel<toy::ToyRequest>(1);
  toy::ToyActorHandle handle(tx);
  EXPECT_EQ(handle.register_id("a"), ta::mpsc::Offer::Sent);
  // Nothing receives from this queue, so the first offer fills its single slot and the second
  // finds no room.
  EXPECT_EQ(handle.register_id("b"), ta::mpsc::Offer::Full);
  { auto gone = std::move(rx); }
  // The queue still held a request when its receiver was destroyed, yet the result is Closed and
  // not Full.
  EXPECT_EQ(handle.try_send(toy::ToyRequest{toy::ToyRequest::Ping{}}), ta::mpsc::Offer::Closed);
  auto runtime = ta::Runtime::current_thread();
  EXPECT_THROW(runtime.block_on(handle.ping()), ta::ChannelClosed);
}

TEST(ToyInterface, DebugFormsHideSecretsAndLeaveOutWhatIsNotLogged) {
  using R = toy::ToyRequest;
  // Takes the request by value because one that carries a Token can be moved but not copied.
  auto debug = [](R request) { return tavmir_serde::debug_string(request); };
  EXPECT_EQ(debug(R{R::Authorize{"s3cret"}}), "Authorize { token: <hidden> }");
  EXPECT_EQ(debug(R{R::Ping{}}), "Ping");
  // The token is missing from the text altogether, unlike the hidden field of Authorize, whose
  // name stays. The reply channel of Lookup below is left out in the same way.
  EXPECT_EQ(debug(R{R::Put{"k", std::nullopt, toy::Mode::Slow, toy::Token{std::make_unique<int>(1)}}}),
            R"(Put { key: "k", value: None, mode: Slow })");
  EXPECT_EQ(debug(R{toy::Sample{3}}), "Sample { n: 3 }");
  EXPECT_EQ(debug(R{R::Lookup{"k", std::nullopt}}), R"(Lookup { key: "k" })");
  EXPECT_EQ(debug(R{R::Relocate{"/a b"}}), R"(Relocate { to: "/a b" })");
  // A field's initial value is the schema's.
  EXPECT_EQ(R::Put{}.mode, toy::Mode::Slow);
}

// Answers the keeper's requests: "s" is kept (a sample of 7), anything else fails; touches
// are dropped unanswered.
struct Keeper {
  std::vector<std::string> calls;

  // The reply carries either the sample or an error. The handle's fetch returns the first and
  // throws the second, as the stop-pair test checks with "s" and "x".
  void fetch(std::string id, ta::oneshot::Sender<std::variant<toy::Sample, tavmir::Error>> reply) {
    if (id == "s") {
      reply.send(toy::Sample{7});
    } else {
      reply.send(tavmir::Error("Nothing kept under " + id));
    }
  }
  // Here an empty optional means success, since there is no value to return. An error inside it is
  // thrown by the handle's forget.
  void forget(std::string id, ta::oneshot::Sender<std::optional<tavmir::Error>> reply) {
    reply.send(id == "s" ? std::nullopt : std::optional<tavmir::Error>(tavmir::Error("Cannot forget " + id)));
  }
  // The sender is destroyed unused when the call returns, so the caller fails although the request
  // was handled and recorded.
  void touch(ta::oneshot::Sender<std::monostate>) { calls.push_back("touch"); }
  void hold(std::string id) { calls.push_back("hold " + id); }
  void drop(std::string id) { calls.push_back("drop " + id); }
  void note(std::string text) { calls.push_back("note " + text); }
};

// The text of what `task` throws as a tavmir::Error; "" when it throws nothing.
template <class T>
ta::Task<std::string> failure(ta::Task<T> task) {
  // The task's own result is discarded, and exceptions of other types pass through to the caller.
  std::string text;
  try {
    co_await std::move(task);
  } catch (const tavmir::Error& e) {
    text = e.text();
  }
  co_return text;
}

// A keeper's loop, as an actor with a stop pair runs it: it ends on the stop signal and
// closes its queue before it says it has stopped.
ta::Task<void> keep(ta::mpsc::Receiver<toy::ToyKeeperRequest> requests, Keeper& keeper, ta::StopPair stop) {
  for (;;) {
    // Waits for a request or the stop signal, whichever comes first. Each round makes both
    // operations anew, so the signal is noticed between requests and not in the middle of a
    // dispatch.
    auto next = co_await ta::select(ta::branch<"request">(requests.recv_op()),
                                    ta::branch<"stop">(stop.shutdown_token.cancelled_op()));
    if (next.is<"stop">()) break;
    auto& request = next.get<"request">();
    // An empty request means that every sender is gone. Leaving by break still closes the queue
    // and reports the stop below.
    if (!request) break;
    co_await dispatch(keeper, std::move(*request));
  }
  { auto closed = std::move(requests); }
  // Must come after the receiver is destroyed: whoever waits on this token may then rely on every
  // later send failing. The token is shared between copies of the pair, so the handle sees this
  // cancellation.
  stop.stopped_token.cancel();
}

TEST(ToyInterface, AnswersThatMayBeFailuresTheClosedQueuesTextAndTheStopPair) {
  auto runtime = ta::Runtime::current_thread();
  Keeper keeper;
  runtime.block_on([&]() -> ta::Task<void> {
    auto [tx, rx] = ta::mpsc::channel<toy::ToyKeeperRequest>(2);
    ta::StopPair stop;
    auto shelf = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a", "b"});
    toy::ToyKeeperHandle handle(std::move(tx), shelf, stop);
    // What the handle holds is every copy's.
    const toy::ToyKeeperHandle copy = handle;
    EXPECT_EQ(copy.shelf(), shelf);
    EXPECT_EQ(copy.shelved(), 2u);
    auto served = ta::spawn(keep(std::move(rx), keeper, stop));

    EXPECT_EQ((co_await handle.fetch("s")).n, 7u);
    EXPECT_EQ(co_await failure(handle.fetch("x")), "Nothing kept under x");
    EXPECT_EQ(co_await failure(handle.forget("s")), "");
    EXPECT_EQ(co_await failure(handle.forget("x")), "Cannot forget x");
    EXPECT_EQ(co_await failure(handle.touch()), "The keeper did not answer");
    // The earlier touch has already been taken from the queue, so its two slots are free and these
    // two offers fit exactly. With less room hold would throw and drop would lose its request
    // silently; note waits for a slot instead.
    handle.hold("h");
    handle.drop("d");
    co_await handle.note("n");
    // Answered once every earlier request has been handled: the stop below loses none.
    EXPECT_EQ((co_await handle.fetch("s")).n, 7u);

    // The stop pair: shutdown cancels the one and waits for the other.
    co_await handle.shutdown();
    EXPECT_TRUE(handle.shutdown_token().is_cancelled());
    EXPECT_TRUE(handle.stopped_token().is_cancelled());
    co_await served.join();

    // Once the queue is closed, each method says so in its own words.
    EXPECT_EQ(co_await failure(handle.fetch("s")), "Failed to reach the keeper: channel closed");
    EXPECT_EQ(co_await failure(handle.note("n")), "Failed to reach the keeper: channel closed");
    EXPECT_EQ(co_await failure(handle.forget("s")), "channel closed");
    EXPECT_EQ(co_await failure(handle.touch()), "Failed to reach the keeper: channel closed");
    try {
      handle.hold("h");
      ADD_FAILURE() << "a refused offer throws";
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(e.text(), "Failed to hold, channel is closed");
    }
    try {
      handle.drop("d");
      ADD_FAILURE() << "an offer to a closed queue throws";
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(e.text(), "Failed to drop: channel closed");
    }
  }());
  // The calls made after the shutdown left no trace, so "hold h" and "drop d" appear once each.
  // fetch and forget answer without recording anything.
  EXPECT_EQ(keeper.calls, (std::vector<std::string>{"touch", "hold h", "drop d", "note n"}));
  EXPECT_EQ(toy::request_name(toy::ToyKeeperRequest{toy::ToyKeeperRequest::Hold{"h"}}), "Hold");
}

TEST(ToyInterface, AFullQueueRefusesAnOfferWithItsTextOrDropsItsRequest) {
  // rx stays alive but is never read, which keeps the queue full and not closed. The null shelf
  // does no harm, as this test never asks for it.
  auto [tx, rx] = ta::mpsc::channel<toy::ToyKeeperRequest>(1);
  toy::ToyKeeperHandle handle(tx, nullptr, ta::StopPair{});
  handle.hold("a");
  try {
    handle.hold("b");
    ADD_FAILURE() << "a refused offer throws";
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "Failed to hold, channel is full");
  }
  // The other offer drops its request on a full queue and says nothing.
  EXPECT_NO_THROW(handle.drop("c"));
}

// Receives the keeper's events by name.
struct Watcher {
  std::vector<std::string> seen;
  void kept(std::string id, toy::Sample sample) { seen.push_back("kept " + id + " " + std::to_string(sample.n)); }
  ta::Task<void> gone() {
    seen.push_back("gone");
    co_return;
  }
};

TEST(ToyEvents, TheDispatcherCallsTheReceiversMemberAndEventsHaveNamesAndDebugForms) {
  using E = toy::ToyKept;
  Watcher watcher;
  auto runtime = ta::Runtime::current_thread();
  // block_on runs the dispatch to its end, so the same call serves a plain member such as kept and
  // a coroutine such as gone.
  runtime.block_on(dispatch(watcher, E{E::Kept{"k", toy::Sample{2}}}));
  runtime.block_on(dispatch(watcher, E{E::Gone{}}));
  EXPECT_EQ(watcher.seen, (std::vector<std::string>{"kept k 2", "gone"}));
  EXPECT_EQ(toy::event_name(E{E::Gone{}}), "Gone");
  EXPECT_EQ(tavmir_serde::debug_string(E{E::Kept{"k", toy::Sample{2}}}), R"(Kept { id: "k", sample: Sample { n: 2 } })");
}

TEST(ToyService, TheKindAndItsRowInTheHostsTable) {
  using Kind = toy::Toy;
  EXPECT_EQ(Kind::kName, "toy");
  EXPECT_EQ(Kind::kFrameLimits.max_length, std::size_t{8} << 20);
  EXPECT_EQ(Kind::kFrameLimits.max_values, std::size_t{64} << 10);
  // Checked while compiling: a wrong type in the generated kind stops the build instead of failing
  // a test.
  static_assert(std::is_same_v<Kind::Args, toy::Sample> && std::is_same_v<Kind::MainMessage, toy::ToyMain> &&
                std::is_same_v<Kind::ServiceMessage, toy::ToyOut>);
  static_assert(std::is_same_v<toy::ToyHandle, tavmir::service::handle::ServiceHandle<Kind>>);
  const tavmir::process::service::ServiceTable table = tavmir::process::service::built_services();
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.contains("toy"));
}

TEST(ToyTaskKind, TheKindItsPayloadsAndItsTableEntry) {
  using Kind = toy::count::CountTask;
  static_assert(tavmir_task::TaskKind<Kind>);
  EXPECT_EQ(Kind::kName, "count");
  EXPECT_EQ(Kind::kTypePath, "toy::count::CountTask");
  EXPECT_EQ(Kind::kMaxConcurrency, 2u);
  EXPECT_TRUE(Kind::kPoisonous);
  EXPECT_TRUE(Kind::kCacheResults);
  EXPECT_EQ(Kind::cached_media({"/a.wav"}), std::filesystem::path("/a.wav"));

  toy::count::register_payloads();
  const auto args = tavmir_task::make_args(toy::count::CountArgs{"/a.wav"});

  const std::vector<tavmir_task::TaskKindEntry> entries = toy::count::task_kind_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "count");
  EXPECT_EQ(entries[0].flags, (std::array<std::uint8_t, 2>{1, 1}));
  // The entry takes the type-erased arguments and finds the path in them itself, then applies the
  // hand-written rule under the kind's name.
  EXPECT_EQ(entries[0].affinity(*args), tavmir_task::TaskAffinity::from_pairs({{"count", "/a.wav"}}));
  auto request = std::make_shared<tavmir_task::TaskRequest>();
  request->kind = "count";
  request->args = args;
  auto runtime = ta::Runtime::current_thread();
  const tavmir_task::TaskOutcome outcome = runtime.block_on(entries[0].start(nullptr, request));
  // get_if gives null when the outcome holds another alternative, so the assertion below must stop
  // the test before ok is dereferenced.
  const auto* ok = std::get_if<tavmir_task::TaskOutcome::Ok>(&outcome.value);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(tavmir_task::downcast_result<Kind>(ok->value)->n, 6u);
}

// Names each effect it is handed.
struct Effects {
  // The overloads of files are told apart by command type. There is none for Note, which has no
  // effect, so the visitors must compile without it.
  std::vector<std::string> seen;
  void files(const toy::Command::Open& open) { seen.push_back("open " + open.path); }
  void files(const toy::Command::Refresh&) { seen.push_back("refresh"); }
  void files(const toy::Command::Close&) { seen.push_back("close"); }
  void window(const toy::Command::Show&) { seen.push_back("show"); }
};

TEST(ToyEffects, TheTableAndTheVisitorsFollowTheAnnotations) {
  // The order matters: the expected lists and the indexes below refer to commands by position.
  const std::vector<toy::Command> commands = {toy::Command::Open{"/p"}, toy::Command::Show{}, toy::Command::Refresh{},
                                              toy::Command::Close{}, toy::Command::Note{"n"}};
  // Two recorders, so that an effect run by the wrong visitor would show up in the wrong list.
  Effects before, after;
  std::vector<bool> visited_before, visited_after;
  for (const auto& command : commands) {
    visited_before.push_back(toy::visit_effect_before_store(command, before));
    visited_after.push_back(toy::visit_effect_after_store(command, after));
  }
  EXPECT_EQ(before.seen, (std::vector<std::string>{"open /p", "show", "refresh"}));
  EXPECT_EQ(after.seen, (std::vector<std::string>{"close"}));
  // Each visitor returns whether it ran an effect. Close is false here and true in the other list,
  // while Note is false in both.
  EXPECT_EQ(visited_before, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(visited_after, (std::vector<bool>{false, false, false, true, false}));

  ASSERT_EQ(toy::command_effects().size(), 5u);
  const toy::CommandEffect& open = toy::effect_of(commands[0]);
  EXPECT_EQ(open.wire, "request.open");
  EXPECT_EQ(open.step, toy::EffectStep::Task);
  EXPECT_EQ(open.target, "files");
  EXPECT_EQ(open.check, toy::EffectCheck::ProjectId);
  EXPECT_EQ(open.what, "open command");
  EXPECT_EQ(open.usage, "opened");
  EXPECT_EQ(toy::effect_of(commands[1]).check, toy::EffectCheck::SourceWindow);
  // Each pair is before_store and consumed, in the order of commands. Refresh shows that the two
  // are independent: it runs before the store but is not consumed. Close and Note have equal
  // pairs, and the step checked below sets Note apart.
  const std::vector<std::pair<bool, bool>> ends = {
      {true, true}, {true, true}, {true, false}, {false, false}, {false, false}};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& effect = toy::effect_of(commands[i]);
    EXPECT_EQ(std::make_pair(effect.before_store(), effect.consumed()), ends[i]) << effect.wire;
  }
  EXPECT_EQ(toy::effect_of(commands[4]).step, toy::EffectStep::None);
  EXPECT_EQ(toy::effect_of(commands[4]).usage, "noted");
}

}  // namespace toy_model_test
