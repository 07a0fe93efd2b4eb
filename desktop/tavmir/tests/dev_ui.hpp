#pragma once

// The "dev" front end of the real executable, served by the test on the loopback port that
// the front end's development server uses (127.0.0.1:34256): a page that posts every
// message from the back end to the test and sends the commands the test queues, and the
// replay of those messages into the page's copy of the store.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavmir_serde/json.hpp"
#include "tavmir_store/store.hpp"

namespace dev_ui {

using json = nlohmann::json;

// The page: every message from the back end is posted back here with its number, in
// batches with one post in flight, a failed post sent again (a post per message, some thirty a second while a
// project plays or is paused, queues up in the page under load and holds back the fetch
// of the commands by seconds); every command queued by the test is fetched and sent, in
// order ({"pause_ms": N} among them waits N ms before the next); and URLs queued by the test
// are fetched by the page, their outcome posted back.
// Only the main window's page does so: a recorder window loads the same page, and its
// messages would interleave with the main window's.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tavmir</title>
<script>
if (tavmir.root === 'main') {
  let n = 0, queued = [], posting = false;
  const post = async () => {
    if (posting || queued.length === 0) return;
    posting = true;
    const batch = {n: n, ms: queued};
    n += queued.length;
    queued = [];
    try {
      const r = await fetch('/got', {method: 'POST', body: JSON.stringify(batch)});
      if (!r.ok) throw new Error(String(r.status));
    } catch (e) {
      // Posted again (the server files messages by their numbers, so twice is no harm): a
      // batch lost under load would hide every later message from the test.
      queued = batch.ms.concat(queued);
      n = batch.n;
      posting = false;
      setTimeout(post, 100);
      return;
    }
    posting = false;
    post();
  };
  tavmir.ipc.addMessageListener((m) => {
    queued.push(m);
    post();
  });
  (async () => {
    for (;;) {
      try {
        const text = await (await fetch('/next')).text();
        if (text) {
          for (const command of JSON.parse(text)) {
            // A pause that the test put between two commands.
            if (command.pause_ms !== undefined) await new Promise((r) => setTimeout(r, command.pause_ms));
            else tavmir.ipc.send(command);
          }
        }
      } catch (e) {}
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  (async () => {
    for (;;) {
      try {
        const url = await (await fetch('/url')).text();
        if (url) {
          let outcome;
          try {
            const r = await fetch(url);
            const body = new Uint8Array(await r.arrayBuffer());
            outcome = {status: r.status, type: r.headers.get('content-type'), size: body.length,
                       head: Array.from(body.slice(0, 3))};
          } catch (e) {
            outcome = {status: 0, error: String(e)};
          }
          await fetch('/fetched', {method: 'POST', body: JSON.stringify({url: url, outcome: outcome})});
        }
      } catch (e) {}
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
}
</script></head><body>fixture</body></html>)";

// A small HTTP server on 127.0.0.1:34256, one connection at a time, every answer closing
// its connection. Requests are bounded: 64 KiB of head, 16 MiB of body.
// The port is the machine's: ctest runs the tests that serve it one after another, and a
// test of another build folder or clone waits for the lock below (at most ten minutes)
// rather than finding the port taken and checking nothing.
class DevServer {
 public:
  DevServer() {
    lock_ = ::open("/tmp/tavmir-dev-ui-34256.lock", O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(34256);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      error_ = std::string("cannot listen on 127.0.0.1:34256: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~DevServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    if (lock_ >= 0) ::close(lock_);
  }
  const std::string& error() const { return error_; }

  // Serves `html` as the page from now on, in place of kPage.
  void set_page(std::string html) {
    std::lock_guard lock(mutex_);
    page_ = std::move(html);
  }

  void queue(const json& command) { queue_text(command.dump()); }
  // A command as its JSON text, its keys in the order they stand there.
  void queue_text(std::string command) {
    std::lock_guard lock(mutex_);
    next_.push_back(std::move(command));
  }
  // The page's messages so far, in the order it received them, up to the first one still
  // on its way; a new page starts again.
  std::vector<json> messages() {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (int n = 0; got_.contains(n); ++n) out.push_back(got_.at(n));
    return out;
  }
  // The same, each with its keys in the order the page received them.
  std::vector<nlohmann::ordered_json> ordered_messages() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (int n = 0; got_ordered_.contains(n); ++n) out.push_back(got_ordered_.at(n));
    return out;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    got_.clear();
    got_ordered_.clear();
    next_.clear();
    urls_.clear();
    fetched_.clear();
  }
  // Has the page fetch `url`; its outcome ({status, type, size, head} or {status: 0, error})
  // shows in `fetched()` once the page posted it.
  void fetch(std::string url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(std::move(url));
  }
  std::vector<json> fetched() {
    std::lock_guard lock(mutex_);
    return fetched_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval timeout{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      answer(client);
      ::close(client);
    }
  }

  // The Content-Length of a request's head, 0 without one. Read by hand: the page asks
  // some forty times a second, and a regex built per request was a tenth of the
  // program tests' processor time in the sanitizer build.
  static std::size_t content_length(const std::string& head) {
    static constexpr std::string_view kName = "content-length:";
    for (std::size_t line = 0; line < head.size();) {
      std::size_t end = head.find("\r\n", line);
      if (end == std::string::npos) end = head.size();
      if (end - line > kName.size() &&
          std::equal(kName.begin(), kName.end(), head.begin() + static_cast<std::ptrdiff_t>(line),
                     [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        std::size_t at = line + kName.size();
        while (at < end && head[at] == ' ') ++at;
        std::size_t value = 0;
        int digits = 0;
        for (; at < end && digits < 8 && head[at] >= '0' && head[at] <= '9'; ++at, ++digits) {
          value = value * 10 + static_cast<std::size_t>(head[at] - '0');
        }
        return value;
      }
      line = end + 2;
    }
    return 0;
  }

  void answer(int client) {
    std::string request;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos && request.size() < 65536) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos) return;
    std::string head = request.substr(0, head_end);
    const std::size_t length = content_length(head);
    std::string body = request.substr(head_end + 4);
    while (body.size() < length && length <= (16u << 20)) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      body.append(buffer, static_cast<std::size_t>(n));
    }
    std::string reply_type = "text/plain";
    std::string reply;
    if (head.starts_with("GET / ") || head.starts_with("GET /?")) {
      reply_type = "text/html; charset=utf-8";
      std::lock_guard lock(mutex_);
      reply = page_;
    } else if (head.starts_with("GET /next ")) {
      std::lock_guard lock(mutex_);
      if (!next_.empty()) {
        reply = "[";
        for (const auto& command : next_) reply += (reply.size() > 1 ? "," : "") + command;
        reply += "]";
        next_.clear();
      }
    } else if (head.starts_with("GET /url ")) {
      std::lock_guard lock(mutex_);
      if (!urls_.empty()) {
        reply = urls_.front();
        urls_.pop_front();
      }
    } else if (head.starts_with("POST /fetched ")) {
      json posted = json::parse(body, nullptr, false);
      if (posted.is_object() && posted.contains("outcome")) {
        std::lock_guard lock(mutex_);
        fetched_.push_back(posted["outcome"]);
      }
    } else if (head.starts_with("POST /got ")) {
      // Read keeping the order of keys: JSON.stringify writes them as the page got them.
      auto posted = nlohmann::ordered_json::parse(body, nullptr, false);
      if (posted.is_object() && posted.contains("n") && posted["ms"].is_array()) {
        std::lock_guard lock(mutex_);
        int n = posted["n"].get<int>();
        for (auto& m : posted["ms"]) {
          got_[n] = json::parse(m.dump());
          got_ordered_[n++] = std::move(m);
        }
      }
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + reply_type +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(reply.size()) + "\r\n\r\n" + reply;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int lock_ = -1;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string page_ = kPage;
  std::vector<std::string> next_;
  std::map<int, json> got_;
  std::map<int, nlohmann::ordered_json> got_ordered_;
  std::deque<std::string> urls_;
  std::vector<json> fetched_;
};

// Replays the page's messages in order into the page's store, which it returns (none
// before the first snapshot): `on_state(store, snapshot)` sees it after a snapshot
// (`snapshot` true) and after each patch record.
inline std::optional<tavmir_store::store::Store> replay(
    const std::vector<json>& messages, const std::function<void(const tavmir_store::store::Store&, bool)>& on_state) {
  std::optional<tavmir_store::store::Store> store;
  for (const auto& m : messages) {
    if (m["kind"] == "StoreSnapshot") {
      store = tavmir_serde::from_value<tavmir_store::store::Store>(json(m["snapshot"]));
      on_state(*store, true);
    } else if (m["kind"] == "StorePatch" && store) {
      for (const auto& record : m["records"]) {
        std::vector<tavmir_store::store::GenericPatchRecord> one{
            tavmir_serde::from_value<tavmir_store::store::GenericPatchRecord>(json(record))};
        store->apply_patch_records(one);
        on_state(*store, false);
      }
    }
  }
  return store;
}

}  // namespace dev_ui
