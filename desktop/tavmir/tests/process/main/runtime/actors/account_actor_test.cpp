// The account actor against a web service of the test's own: start-up with and without a
// stored session, sign-in, sign-out, refreshes and what reaches the store, "account.db",
// the secret store and the log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_support.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"

namespace account_actor_test {

using namespace account_test;
using tavmir_store::Account;
using tavmir_store::AccountStatus;
using tavmir_store_persistence::account::AccountValues;
using tavmir_test_support::HttpAnswer;
using Request = account::AccountRequest;

const std::string kCookie = "uumxvv-qcaea-xvdtwwt";
// Distinctive enough that finding it in the database file or a log line cannot be a coincidence.
const std::string kSession = "s3cret-SESSION-value";
const std::string kUser = R"({"id":"u1","email":"me@example.org","picture_url":"https://pics/u1.png"})";

// The session travels only in the cookie and the body is empty, so the user's details have to come
// from a request to /protected/user/me afterwards.
HttpAnswer signed_in(const std::string& session) {
  return HttpAnswer{200, {{"Set-Cookie", kCookie + "=" + session + "; Path=/; HttpOnly"}}, ""};
}

std::string status_of(const Account& a) {
  const std::string kind = a.status == AccountStatus::LoggedIn  ? "LoggedIn"
                           : a.status == AccountStatus::Offline ? "Offline"
                                                                : "LoggedOut";
  return kind + " " + a.account_id.value_or("-") + " " + a.email.value_or("-") + " " + a.picture_url.value_or("-");
}

// One actor together with everything it touches: its command queue, a clock the test moves by hand
// and the captured log. The actor stays empty until start(), so that a test can first seed the
// database and prepare the service's answers; request() must not be called before that.
struct AccountFixture : AccountHome {
  actors::command::CommandActorHandle commands;
  actors::command::CommandReceiver sent;
  ManualClock clock;
  tavmir_test_log::Capture log;
  std::optional<account::AccountActorHandle> actor;

  // Delegates so that both ends of a single channel can be moved out of the pair into their own
  // members.
  AccountFixture() : AccountFixture(actors::command::command_channel(64)) {}
  explicit AccountFixture(std::pair<actors::command::CommandActorHandle, actors::command::CommandReceiver> c)
      : commands(std::move(c.first)), sent(std::move(c.second)) {
    EXPECT_EQ(KeyringEnvironment::reason(), "");
  }

  void start() {
    account::AccountActorOptions options;
    options.sleep = clock.sleeper();
    // The handle and the options are coroutine parameters, which the coroutine's frame owns. As
    // captures they would belong to the temporary lambda object, which a task must not outlive.
    actor = run([](actors::command::CommandActorHandle c,
                   account::AccountActorOptions o) -> tavmir_async::Task<account::AccountActorHandle> {
      co_return account::spawn(std::move(c), std::move(o));
    }(commands, std::move(options)));
  }
  // Throws ChannelClosed once the actor has ended and its queue is closed, which the malformed
  // database test relies on.
  void request(Request r) { run(actor->send(std::move(r))); }

  // The next "account.update" the actor sends, as "<status> <id> <email> <picture>".
  std::string next_update() {
    // Takes one command off the queue, so the calls in a test have to follow the updates one for
    // one; an unexpected extra update shows up as a mismatch in the next call.
    auto got = run([](actors::command::CommandReceiver& rx) -> tavmir_async::Task<std::optional<tavmir_store::GenericCommand>> {
      co_return co_await rx.recv();
    }(sent));
    if (!got) return "<closed>";
    const auto* update = got->kind.get_if<tavmir_store::CommandKind::AccountUpdate>();
    EXPECT_NE(update, nullptr);
    EXPECT_FALSE(got->scope || got->transaction || got->interaction || got->source_window);
    return update != nullptr ? status_of(update->account) : "<other>";
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& line : log.records()) {
      // Lines from other log targets are dropped, so a test can compare the complete list exactly.
      if (line.target == account::kLogTarget) out.push_back(line.message);
    }
    return out;
  }
  // Waits (at most 10 s) for a line starting with `prefix`; returns it, or "".
  std::string wait_line(const std::string& prefix) {
    // Searches all lines captured so far, so a line logged before the call matches too. To wait
    // for a second, similar message, pass a prefix the first one does not have.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      for (const auto& line : lines()) {
        if (line.starts_with(prefix)) return line;
      }
      std::this_thread::sleep_for(2ms);
    }
    return "";
  }
  std::string stored() const { return sql("SELECT key, value FROM account_values ORDER BY key"); }
  // Returns once the actor has handled everything sent before (a save that follows an
  // update included), so that nothing of it runs on into the next test: a refresh that the
  // service fails recognisably while signed in, a sign-out without a session otherwise.
  void settle(bool signed_in) {
    // The flag must match the actor's real state. With true but no session, the 599 line never
    // comes and the wait runs out; with false while a session exists, the request really signs
    // out. The first branch also replaces the service's earlier answer for this route.
    if (signed_in) {
      server.on("GET", "/protected/user/me", HttpAnswer{599, {}, "settled"});
      request(Request{Request::RefreshData{}});
      EXPECT_NE(wait_line("Failed to handle account actor request: Failed to fetch user me: status_code=599"), "");
    } else {
      request(Request{Request::Logout{}});
      EXPECT_NE(wait_line("Requested logout but no session found"), "");
    }
  }
  // The session's bytes are neither in the database file nor in any log line.
  void expect_session_kept_secret(const std::string& session) {
    // The raw file is searched rather than its rows, so text left behind in freed database pages
    // would be found as well.
    EXPECT_EQ(tavmir_test_support::read_file(db()).find(session), std::string::npos);
    for (const auto& line : log.records()) EXPECT_EQ(line.message.find(session), std::string::npos) << line.message;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // The index counts from 0 in order of arrival, over requests of all routes; one that has not
  // arrived makes at() throw.
  std::string cookie_of(std::size_t request) const {
    const auto requests = server.requests();
    const auto* cookie = requests.at(request).header("Cookie");
    return cookie != nullptr ? *cookie : "<none>";
  }
};

TEST(AccountActor, AFirstStartCreatesTheDatabaseAndSendsNothing) {
  AccountFixture f;
  f.start();
  // This is the last line of a start without a session, so once it is there the exact comparison
  // below can no longer be early.
  EXPECT_NE(f.wait_line("No existing session found"), "");
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"Initializing account management...", "Loading stored account data...",
                                                 "No existing session found, account-dependent features not be available"}));
  EXPECT_EQ(f.sql("SELECT name FROM sqlite_master WHERE name = 'account_values'"), "account_values\n");
  EXPECT_FALSE(f.sent.try_recv().has_value());
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(AccountActor, AStoredSessionIsOfflineUntilTheServiceConfirmsIt) {
  AccountFixture f;
  f.seed(AccountValues{kSession, "u0", "old@example.org", "https://pics/old.png"});
  const std::string before = f.stored();
  f.env.set("TAVMIR_API_BASE_URL", "http://127.0.0.1:1");  // nothing listens there
  f.start();
  // The stored account is announced before the service is asked. The refresh that then fails sends
  // no update of its own, or the next call to next_update() would return that one instead of
  // "LoggedIn".
  EXPECT_EQ(f.next_update(), "Offline u0 old@example.org https://pics/old.png");
  EXPECT_NE(f.wait_line("Failed to refresh account data: "), "");
  EXPECT_EQ(f.stored(), before);

  // The network is back: the next refresh confirms the session with the service's user.
  f.env.set("TAVMIR_API_BASE_URL", f.server.url());
  // The actor was started with the dead address and is still the same one, so this refresh
  // succeeds only if the base URL is looked up again rather than kept from start-up.
  f.server.on("GET", "/protected/user/me", HttpAnswer{200, {}, R"({"id":"u1","email":"me@example.org"})"});
  f.request(Request{Request::RefreshData{}});
  // The service's answer replaces the stored account as a whole: it names no picture, so the old
  // one is dropped, not carried over.
  EXPECT_EQ(f.next_update(), "LoggedIn u1 me@example.org -");
  EXPECT_NE(f.wait_line("Refreshed account data for user: u1"), "");
  EXPECT_EQ(f.cookie_of(0), kCookie + "=" + kSession);
  // No picture: no row for it; the session row holds only a reference into the keyring.
  EXPECT_EQ(f.sql_when("SELECT key FROM account_values ORDER BY key", "account_email\naccount_id\naccount_session\n"),
            "account_email\naccount_id\naccount_session\n");
  const std::string stored = f.stored();
  // Values are stored as JSON, hence the quotes around the strings.
  EXPECT_NE(stored.find("account_email|\"me@example.org\"\naccount_id|\"u1\"\naccount_session|\"tavmir-secret:"),
            std::string::npos)
      << stored;
  f.expect_session_kept_secret(kSession);
}

TEST(AccountActor, ASessionTheServiceRefusesIsCleared) {
  AccountFixture f;
  f.seed(AccountValues{kSession, "u0", "old@example.org", std::nullopt});
  f.server.on("GET", "/protected/user/me", HttpAnswer{401, {}, "expired"});
  f.start();
  EXPECT_EQ(f.next_update(), "Offline u0 old@example.org -");
  // A 401 is a verdict on the session and ends it. An unreachable service or a 500 is not, and
  // leaves the stored account alone in the tests around this one.
  EXPECT_EQ(f.next_update(), "LoggedOut - - -");
  EXPECT_NE(f.wait_line("Session is invalid, clearing it"), "");
  EXPECT_EQ(f.sql_when("SELECT count(*) FROM account_values", "0\n"), "0\n");
}

TEST(AccountActor, SignInStoresTheSessionAndRefreshesAfter10_30And90Seconds) {
  AccountFixture f;
  f.server.on("POST", "/auth/token-login", signed_in(kSession));
  f.server.on("GET", "/protected/user/me", HttpAnswer{200, {}, kUser});
  f.start();
  f.request(Request{Request::Authorize{"the-token"}});
  EXPECT_EQ(f.next_update(), "LoggedIn u1 me@example.org https://pics/u1.png");
  EXPECT_EQ(f.targets(), (std::vector<std::string>{"POST /auth/token-login", "GET /protected/user/me"}));
  EXPECT_EQ(f.server.requests()[0].body, R"({"token":"the-token"})");
  EXPECT_EQ(f.cookie_of(0), "<none>");
  EXPECT_EQ(f.cookie_of(1), kCookie + "=" + kSession);
  EXPECT_NE(f.wait_line("Authorizing with token..."), "");

  // The expected values are points on the clock's time line counted from the start, not gaps: 10,
  // 30 and 90 rather than 10, 20 and 60.
  std::size_t waits = 0;
  for (auto at : {10s, 30s, 90s}) {
    SCOPED_TRACE(at.count());
    // Time may move only once the actor has asked for its next wait, so that the request checked
    // below is the new one and not that of the previous round.
    ASSERT_TRUE(f.clock.wait_for_requests(++waits));
    EXPECT_EQ(f.clock.requested().back(), tavmir_async::Duration(at));
    const auto asked = f.server.requests().size();
    f.clock.advance_to(at);
    EXPECT_EQ(f.next_update(), "LoggedIn u1 me@example.org https://pics/u1.png");
    // One more request per step: each wait leads to a single refresh.
    EXPECT_EQ(f.server.requests().size(), asked + 1);
  }
  EXPECT_EQ(f.clock.requested().size(), 3u);
  // The last update may still be followed by a save; settling first means the file searched next
  // is complete.
  f.settle(true);
  f.expect_session_kept_secret(kSession);

  // After a restart the stored session is read back from the keyring.
  AccountFixture again;
  // The second actor opens the first one's database, so this has to be set before start(). The
  // first fixture stays alive meanwhile, because its temporary folder holds that data.
  again.env.set("XDG_DATA_HOME", (f.tmp / "data").string());
  again.server.on("GET", "/protected/user/me", HttpAnswer{200, {}, kUser});
  again.start();
  EXPECT_EQ(again.next_update(), "Offline u1 me@example.org https://pics/u1.png");
  EXPECT_EQ(again.next_update(), "LoggedIn u1 me@example.org https://pics/u1.png");
  EXPECT_EQ(again.cookie_of(0), kCookie + "=" + kSession);
  again.settle(true);
}

TEST(AccountActor, FailedSignInsKeepWhatWasThere) {
  AccountFixture f;
  f.seed(AccountValues{"earlier", "u0", "old@example.org", std::nullopt});
  f.server.on("GET", "/protected/user/me", HttpAnswer{200, {}, R"({"id":"u0","email":"old@example.org"})"});
  f.start();
  EXPECT_EQ(f.next_update(), "Offline u0 old@example.org -");
  EXPECT_EQ(f.next_update(), "LoggedIn u0 old@example.org -");
  const std::string before = f.stored();

  // A refused token.
  f.server.on("POST", "/auth/token-login", HttpAnswer{400, {{"Set-Cookie", kCookie + "=new"}}, ""});
  // The refusal carries a session cookie as well. The status decides: the cookie must not be taken
  // over, which the unchanged rows and the "earlier" cookie after the restart confirm.
  f.request(Request{Request::Authorize{"bad"}});
  EXPECT_EQ(f.wait_line("Failed to handle account actor request: "),
            "Failed to handle account actor request: Failed to login with token");
  // A sign-in whose refresh fails: the new session stays in memory only.
  f.log.records();
  f.server.on("POST", "/auth/token-login", signed_in("fresh"));
  f.server.on("GET", "/protected/user/me", HttpAnswer{500, {}, "down"});
  f.request(Request{Request::Authorize{"good"}});
  // The prefix includes the status because the refused token has already logged a line with the
  // same beginning.
  EXPECT_NE(f.wait_line("Failed to handle account actor request: Failed to fetch user me: status_code=500, message=down"),
            "");
  EXPECT_EQ(f.stored(), before);
  // Follow-up refreshes are scheduled only after a sign-in whose own refresh succeeded.
  EXPECT_TRUE(f.clock.requested().empty()) << "no follow-up refreshes";
  EXPECT_FALSE(f.sent.try_recv().has_value());
  // The failed refresh was already made with the new session, even though nothing of it was
  // stored.
  EXPECT_EQ(f.cookie_of(f.server.requests().size() - 1), kCookie + "=fresh");

  // A restart finds the earlier database content.
  AccountFixture again;
  again.env.set("XDG_DATA_HOME", (f.tmp / "data").string());
  again.server.on("GET", "/protected/user/me", HttpAnswer{401, {}, ""});
  again.start();
  EXPECT_EQ(again.next_update(), "Offline u0 old@example.org -");
  EXPECT_EQ(again.next_update(), "LoggedOut - - -");
  // The rows hold only a reference, so comparing them would miss a changed secret. This cookie
  // shows that the keyring entry was not overwritten with "fresh" either.
  EXPECT_EQ(again.cookie_of(0), kCookie + "=earlier");
  again.settle(false);
}

TEST(AccountActor, SignOut) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<HttpAnswer> answer;  // none: the service cannot be reached
    bool signs_out;
  };
  // Any answer from the service ends the session here, even a 500; only when no answer comes is it
  // kept, so that signing out can be tried again. Without a session the service is not asked at
  // all, although an answer is prepared.
  const std::vector<Case> cases = {
      {"without a session", false, HttpAnswer{200, {}, ""}, false},
      {"answered 200", true, HttpAnswer{200, {}, ""}, true},
      {"answered 500", true, HttpAnswer{500, {}, "oops"}, true},
      {"unreachable", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFixture f;
    if (c.signed_in) {
      f.seed(AccountValues{kSession, "u1", "me@example.org", std::nullopt});
      f.server.on("GET", "/protected/user/me", HttpAnswer{200, {}, R"({"id":"u1","email":"me@example.org"})"});
    }
    f.start();
    if (c.signed_in) {
      EXPECT_EQ(f.next_update(), "Offline u1 me@example.org -");
      EXPECT_EQ(f.next_update(), "LoggedIn u1 me@example.org -");
    } else {
      EXPECT_NE(f.wait_line("No existing session found"), "");
    }
    const std::string before = f.stored();
    const auto asked = f.server.requests().size();
    if (c.answer) {
      f.server.on("POST", "/auth/logout", *c.answer);
    } else {
      f.env.set("TAVMIR_API_BASE_URL", "http://127.0.0.1:1");
    }
    f.request(Request{Request::Logout{}});
    if (!c.signed_in) {
      EXPECT_NE(f.wait_line("Requested logout but no session found"), "");
      EXPECT_EQ(f.server.requests().size(), asked);
    } else if (c.signs_out) {
      EXPECT_EQ(f.next_update(), "LoggedOut - - -");
      // The number of requests seen before the sign-out is also the index of the sign-out request
      // itself.
      EXPECT_EQ(f.cookie_of(asked), kCookie + "=" + kSession);
    } else {
      EXPECT_NE(f.wait_line("Failed to handle account actor request: "), "");
    }
    if (c.signs_out) {
      EXPECT_EQ(f.sql_when("SELECT count(*) FROM account_values", "0\n"), "0\n");
    } else {
      EXPECT_FALSE(f.sent.try_recv().has_value());
      EXPECT_EQ(f.stored(), before);
    }
  }
}

TEST(AccountActor, RequestsQueuedBehindASlowRefreshFollowInOrder) {
  AccountFixture f;
  f.seed(AccountValues{kSession, "u1", "me@example.org", std::nullopt});
  // The delay of 300 ms keeps the actor busy with its start-up refresh while the three requests
  // below are queued behind it.
  f.server.on("GET", "/protected/user/me", HttpAnswer{200, {}, kUser, 300ms});
  f.server.on("POST", "/auth/logout", HttpAnswer{204, {}, ""});
  f.server.on("POST", "/auth/token-login", signed_in("next"));
  f.start();
  f.request(Request{Request::RefreshData{}});
  f.request(Request{Request::Logout{}});
  f.request(Request{Request::Authorize{"t"}});
  std::vector<std::string> updates;
  for (int i = 0; i < 5; ++i) updates.push_back(f.next_update());
  // In order: the stored account, the start-up refresh, the requested refresh, the sign-out, and
  // the new sign-in. The second and third are equal because both refreshes get the same answer.
  EXPECT_EQ(updates, (std::vector<std::string>{"Offline u1 me@example.org -",
                                               "LoggedIn u1 me@example.org https://pics/u1.png",
                                               "LoggedIn u1 me@example.org https://pics/u1.png", "LoggedOut - - -",
                                               "LoggedIn u1 me@example.org https://pics/u1.png"}));
  EXPECT_EQ(f.targets(), (std::vector<std::string>{"GET /protected/user/me", "GET /protected/user/me", "POST /auth/logout",
                                                   "POST /auth/token-login", "GET /protected/user/me"}));
  // Request 4 is the refresh after the new sign-in; it must carry the new session and not the one
  // just signed out.
  EXPECT_EQ(f.cookie_of(4), kCookie + "=next");
  f.settle(true);
}

TEST(AccountActor, AMalformedDatabaseEndsTheActor) {
  AccountFixture f;
  f.seed(AccountValues{std::nullopt, "u1", std::nullopt, std::nullopt});
  // 42 is valid JSON but not a string, so the row is found and parsed and then fails on its type.
  // That ends the actor instead of counting as "no session".
  f.sql("UPDATE account_values SET value = '42' WHERE key = 'account_id'");
  f.start();
  EXPECT_EQ(f.wait_line("Account actor failed: "),
            "Account actor failed: invalid type: integer `42`, expected a string at line 1 column 2");
  // Its queue closes with it: requests fail from then on.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !f.actor->sender().is_closed() && std::chrono::steady_clock::now() < end;) {
    // The failure is logged before the queue closes, so the log line alone does not mean that
    // sending already fails.
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_THROW(f.request(Request{Request::RefreshData{}}), tavmir_async::ChannelClosed);
}

TEST(AccountActor, TheDebugFormOfARequestHidesTheToken) {
  EXPECT_EQ(tavmir_serde::debug_string(Request{Request::Authorize{"s3cret"}}), "Authorize { token: <hidden> }");
  // The fields are given as kind, description, email, attachments, while the debug form prints
  // description, attachments, email, kind.
  account::SendFeedback feedback{tavmir_store::FeedbackReportKind::Idea, "d", std::nullopt, {"/a.txt"}};
  EXPECT_EQ(tavmir_serde::debug_string(Request{feedback}),
            R"(SendFeedback { description: "d", attachments: ["/a.txt"], email: None, kind: Idea })");
}

}  // namespace account_actor_test
