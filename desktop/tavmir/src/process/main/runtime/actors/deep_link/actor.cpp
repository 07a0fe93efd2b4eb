/*
 * Takes links from a queue one at a time and turns an account link into an authorize command for
 * the command actor. The path is DeepLinkActorHandle::send, run_deep_links, handle_link and
 * parse_deep_link. A link that parses is still dropped unless PendingSignIn holds a recent mark,
 * and each mark lets one link through at most. Links carry a token, so the errors made here from a
 * parsed link show it through redacted_view.
 */
#include "process/main/runtime/actors/deep_link/actor.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <boost/version.hpp>
// Before Boost 1.83 Boost.URL is header-only here: compiled once, in this file. From 1.83 on
// it is a compiled library only, which the build links.
#if BOOST_VERSION < 108300
#include <boost/url/src.hpp>
#endif
#include <cctype>
#include <utility>
#include <vector>

#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::deep_link {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A WHATWG parser makes every text with a valid scheme an URL; without one it needs a base.
bool has_scheme(std::string_view text) {
  // Letters, digits, "+", "-" and "." may stand before the first colon, with a letter first:
  // "tavmir-dev:x" passes, while ":x", "1a:x" and "a b:x" do not.
  auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The encoded path split at "/": none for an empty path, one empty segment for "/".
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty()) return segments;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::string redacted_view(const boost::urls::url_view& url) {
  std::string out = lower_ascii(url.scheme()) + ":";
  if (url.has_authority()) out += "//" + std::string(url.encoded_host_and_port());
  std::string_view path = url.encoded_path();
  std::string_view rest;
  if (!path.empty()) {
    bool rooted = path.front() == '/';
    std::string_view tail = rooted ? path.substr(1) : path;
    auto slash = tail.find('/');
    out += (rooted ? "/" : "") + std::string(tail.substr(0, slash));
    if (slash != std::string_view::npos) rest = tail.substr(slash);
  }
  const bool more = !rest.empty() || url.has_query() || url.has_fragment() || url.has_userinfo();
  // The slash is added only when path segments were cut; with just a query the ellipsis follows
  // the first segment directly.
  if (more) out += std::string(rest.empty() ? "" : "/") + std::string(kEllipsis);
  return tavmir::utf8::cut(out);  // a host or a segment may be huge
}

tavmir::Error invalid(const boost::urls::url_view& url) {
  return tavmir::Error("Invalid deep link URL: " + redacted_view(url));
}

}  // namespace

// A second mark replaces the first and starts the time anew.
void PendingSignIn::mark() {
  std::lock_guard lock(mutex_);
  started_ = now();
}

bool PendingSignIn::take() {
  std::lock_guard lock(mutex_);
  if (!started_) return false;
  // Strictly less: a mark exactly kSignInWindow old is already stale.
  const bool fresh = now() - *started_ < kSignInWindow;
  // Cleared even when stale, so one mark answers one call, whatever the result.
  started_.reset();
  return fresh;
}

std::chrono::steady_clock::time_point PendingSignIn::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

std::string redacted(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // Text that does not parse may still hold a token, so at most its scheme is shown: "tavmir:%zz"
  // gives "tavmir:" and the ellipsis, "hello" the ellipsis alone.
  if (!parsed) return has_scheme(url) ? lower_ascii(url.substr(0, url.find(':'))) + ":" + std::string(kEllipsis)
                                      : std::string(kEllipsis);
  return redacted_view(*parsed);
}

tavmir_store::GenericCommand parse_deep_link(std::string text) {
  if (!has_scheme(text)) throw tavmir::Error("relative URL without a base");
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw tavmir::Error(parsed.error().message());
  // A view into `text`, as are the segments below; the token is copied into the command before
  // `text` goes away.
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = lower_ascii(url.scheme());
  if (scheme != "tavmir" && scheme != "tavmir-dev") throw invalid(url);
  // The port is part of the comparison, so "account:80" is refused as well.
  if (!url.has_authority() || url.encoded_host_and_port() != "account") throw invalid(url);
  auto segments = path_segments(url.encoded_path());
  // From here the shape is /authorize/<token>: no path, another first segment and a missing second
  // one each throw, and segments after the token are ignored.
  if (segments.empty()) throw tavmir::Error("Invalid account deep link URL: " + redacted_view(url));
  if (segments[0] != "authorize") throw invalid(url);
  if (segments.size() < 2) throw tavmir::Error("Missing token in account authorize deep link: " + redacted_view(url));
  return tavmir_store::GenericCommandBuilder()
      .kind(tavmir_store::CommandKind::RequestAccountAuthorize{std::string(segments[1])})
      .build();
}

tavmir_async::Task<void> DeepLinkActorHandle::send(std::string url) const {
  auto sender = sender_;  // keeps the queue reachable for as long as the wait lasts
  co_await sender.send(std::move(url));
}

namespace {

tavmir_async::Task<void> handle_link(std::string url, const command::CommandActorHandle& commands,
                                     PendingSignIn* sign_in) {
  // Parsed before the mark is taken: a malformed link throws here and leaves the pending sign-in
  // for the right one.
  tavmir_store::GenericCommand command = parse_deep_link(std::move(url));
  // Only account links parse: one is acted on only for a sign-in started here.
  if (sign_in == nullptr || !sign_in->take()) {
    tavmir_log::warn(kLogTarget, "Ignoring account deep link: no sign-in is pending");
    co_return;
  }
  co_await commands.send(std::move(command));
}

tavmir_async::Task<void> run_deep_links(tavmir_async::mpsc::Receiver<std::string> links,
                                        command::CommandActorHandle commands, std::shared_ptr<PendingSignIn> sign_in) {
  for (;;) {
    std::optional<std::string> url = co_await links.recv();
    // No value means that no more links will come, and the task ends.
    if (!url) co_return;
    std::exception_ptr failed;
    try {
      co_await handle_link(std::move(*url), commands, sign_in.get());
    } catch (const std::exception& e) {
      // An abort must end the task and is passed on; any other standard exception costs only its
      // own link, and the loop goes on to the next.
      if (tavmir_async::is_abort(e)) throw;
      failed = std::current_exception();
    }
    if (failed) {
      tavmir_log::error(kLogTarget, "Failed to handle deep link request: {}", tavmir::Error::from(failed).alternate_form());
    }
  }
}

}  // namespace

DeepLinkActorHandle spawn(command::CommandActorHandle commands, std::shared_ptr<PendingSignIn> sign_in) {
  auto [sender, receiver] = tavmir_async::mpsc::channel<std::string>(kQueueCapacity);
  // Detached, so nobody awaits it: the task owns the receiver, the command handle and a share of
  // the sign-in state for as long as it runs.
  tavmir_async::spawn(run_deep_links(std::move(receiver), std::move(commands), std::move(sign_in))).detach();
  return DeepLinkActorHandle(std::move(sender));
}

}  // namespace tavmir::process::main::runtime::actors::deep_link
