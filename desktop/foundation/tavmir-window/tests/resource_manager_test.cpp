/*
 * Tests the request handling in two layers. handle_now() runs handle_request() directly on a fresh
 * single-threaded runtime and flattens the result, which suits the tables of URLs, statuses and
 * headers. The ResourceManagerLoop tests spawn the real thread and go through a handle, with
 * submit() turning the responder callback into a future and wait() bounding the wait. GateService
 * holds requests open so that the lane limit and the capacity can be reached on purpose. These
 * tests empty their handle before join(), which otherwise would wait for a channel that stays
 * open.
 */
#include "tavmir_window/resource_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "tavmir_async/cancel.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_test_log/capture.hpp"

namespace tavmir_window::resource {
namespace resource_manager_test {

namespace fs = std::filesystem;
using tavmir_window::manager::WindowManagerEvent;

std::string body_text(const ProtocolResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Names are compared with exact case. The nullopt lets a test tell an absent header from an empty
// one.
std::optional<std::string> header(const ProtocolResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp() replaces the six X in the buffer with a unique suffix, so it needs a writable
    // string, and the result is copied into path_ before that string goes away.
    std::string tmpl = (fs::temp_directory_path() / "tavmir-window-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing. Symbolic links are removed
    // without being followed, so the links to other folders and devices made below do no harm.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const fs::path& relative, std::string_view content) const {
    fs::create_directories((path_ / relative).parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // write() returns. Binary mode keeps the bytes as given.
    std::ofstream(path_ / relative, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

// Answers every tag it was made for with the tag and the parameters it saw.
class EchoService final : public ResourceService {
 public:
  EchoService(std::string tag, std::string name) : tag_(std::move(tag)), name_(std::move(name)) {}
  bool accepts(const ResourceRequest& r) const override { return r.tag == tag_; }
  tavmir_async::Task<ResourceResponse> handle(ResourceRequest r) const override {
    std::string text = name_ + ":" + r.tag;
    // The bar comes before the parameter, so an empty one shows as a bare "|" at its place.
    for (const auto& p : r.params) text += "|" + p;
    co_return ResourceResponse{"text/plain", TextBody{text}};
  }

 private:
  std::string tag_, name_;
};

// Answers what the test put in, or throws it.
class FixedService final : public ResourceService {
 public:
  explicit FixedService(std::function<ResourceResponse()> answer) : answer_(std::move(answer)) {}
  bool accepts(const ResourceRequest& r) const override { return r.tag == "fixed"; }
  // A throw from answer_ happens inside the coroutine and so reaches the caller through co_await.
  tavmir_async::Task<ResourceResponse> handle(ResourceRequest) const override { co_return answer_(); }

 private:
  std::function<ResourceResponse()> answer_;
};

struct Outcome {
  int status = 0;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> allow_origin;
  // The number of headers, so a test can show that an error carries none at all.
  std::size_t headers = 0;
};

// Turns a ResourceError into an answer as serve() does, but without lanes or the queue, so a
// result here comes from handle_request() alone. Another exception leaves the function and fails
// the test.
Outcome handle_now(const std::string& url, std::shared_ptr<const fs::path> bundle, bool dev_ui,
                   const ServiceList& services = {}) {
  auto runtime = tavmir_async::Runtime::current_thread();
  ProtocolResponse response;
  try {
    response = runtime.block_on(handle_request(ProtocolRequest{url, "GET"}, std::move(bundle), dev_ui, services));
  } catch (const ResourceError& e) {
    response = error_response(e);
  }
  return Outcome{response.status, body_text(response), header(response, "Content-Type"),
                 header(response, "Access-Control-Allow-Origin"), response.headers.size()};
}

TEST(ResourceRequests, AppModeFilesStatusesAndTypes) {
  TempDir bundle;
  bundle.write("index.html", "<p>hi</p>");
  // The upper-case extension shows that the type lookup ignores case.
  bundle.write("assets/main.JS", "1;");
  // The percent sign is part of this name on disk. "my%2520file.txt" reaches it; "my%20file.txt"
  // asks for "my file.txt", which does not exist.
  bundle.write("my%20file.txt", "literal");
  bundle.write("a b.js", "1;");
  // These are the two UTF-8 bytes that "%C3%A9" in the address decodes to.
  bundle.write("caf\xC3\xA9.css", "b{}");
  bundle.write("sub/f.txt", "f");
  bundle.write("LICENSE", "x");
  bundle.write("a.xyz", "x");
  bundle.write("sub/x.css", "b{}");
  TempDir outside;
  outside.write("secret.txt", "secret");
  auto root = std::make_shared<const fs::path>(bundle.path());
  // Both folders lie side by side in the temporary directory, so this path leads to a real file: a
  // 404 for it means refused, not absent.
  std::string escape = "../" + outside.path().filename().string() + "/secret.txt";
  // Links placed in the folder: those that stay inside it are followed, those that lead out
  // of it (however they are written) find nothing, and only regular files are served.
  fs::create_symlink("sub/x.css", bundle.path() / "inside.css");
  fs::create_directory_symlink("sub", bundle.path() / "also-sub");
  fs::create_symlink(outside.path() / "secret.txt", bundle.path() / "secret.txt");
  // A relative target is resolved from the link's own folder, so this one reaches the same outside
  // file without an absolute path.
  fs::create_symlink("../" + outside.path().filename().string() + "/secret.txt", bundle.path() / "relative.txt");
  fs::create_directory_symlink(outside.path(), bundle.path() / "out");
  fs::create_symlink("/proc/self/environ", bundle.path() / "environ.txt");
  // /dev/zero has no end, and opening a FIFO for reading waits for a writer. A reader that did not
  // look at the kind of file first would read up to its limit or hang.
  fs::create_symlink("/dev/zero", bundle.path() / "zero.txt");
  ASSERT_EQ(::mkfifo((bundle.path() / "fifo.txt").c_str(), 0600), 0);

  struct Case {
    std::string url;
    int status;
    std::string body_or_type;  // the content type for 200, the body otherwise
  };
  // The rows up to the mode checks look for files in the bundle. After them, a bad scheme, a
  // missing slash and an unknown mode are 400, with "App" unknown because modes are
  // case-sensitive, while a resource tag without a service is 404.
  const Case cases[] = {
      {"tavmir://app/index.html", 200, "text/html"},
      {"tavmir://app/assets/main.JS", 200, "application/javascript; charset=utf-8"},
      // Addresses name files escaped, with the page's query and fragment after them.
      {"tavmir://app/my%2520file.txt", 200, "text/plain"},
      {"tavmir://app/my%20file.txt", 404, "invalid protocol request. file not found"},
      {"tavmir://app/a%20b.js", 200, "application/javascript; charset=utf-8"},
      {"tavmir://app/caf%C3%A9.css", 200, "text/css"},
      {"tavmir://app/sub%2Ff.txt", 200, "text/plain"},
      {"tavmir://app/sub/f.txt?v=1", 200, "text/plain"},
      {"tavmir://app/sub/f.txt#top", 200, "text/plain"},
      {"tavmir://app/sub/f.txt?v=1#top?x", 200, "text/plain"},
      {"tavmir://app/index.html#/route?tab=2", 200, "text/html"},
      {"tavmir://app/?v=1", 404, "invalid protocol request. file not found"},
      {"tavmir://app/#index.html", 404, "invalid protocol request. file not found"},
      {"tavmir://app/%zz.txt", 404, "invalid protocol request. file not found"},
      {"tavmir://app/sub/f.txt%", 404, "invalid protocol request. file not found"},
      // Escaped, the ways out of the folder are refused as plain ones are.
      {"tavmir://app/%2e%2e/" + outside.path().filename().string() + "/secret.txt", 404,
       "invalid protocol request. file not found"},
      {"tavmir://app/..%2f" + outside.path().filename().string() + "%2Fsecret.txt", 404,
       "invalid protocol request. file not found"},
      {"tavmir://app/sub/%2E%2E/index.html", 404, "invalid protocol request. file not found"},
      {"tavmir://app/sub%5C..%5Cindex.html", 404, "invalid protocol request. file not found"},
      {"tavmir://app/%2Fetc/passwd", 404, "invalid protocol request. file not found"},
      {"tavmir://app/index.html%00.txt", 404, "invalid protocol request. file not found"},
      {"tavmir://app/C%3Aindex.html", 404, "invalid protocol request. file not found"},
      {"tavmir://app/LICENSE", 200, "application/octet-stream"},
      {"tavmir://app/a.xyz", 200, "application/octet-stream"},
      {"tavmir://app/sub/x.css", 200, "text/css"},
      {"tavmir://app/", 404, "invalid protocol request. file not found"},
      {"tavmir://app/sub", 404, "invalid protocol request. file not found"},
      {"tavmir://app/" + escape, 404, "invalid protocol request. file not found"},
      {"tavmir://app/sub/../index.html", 404, "invalid protocol request. file not found"},
      {"tavmir://app/sub\\..\\index.html", 404, "invalid protocol request. file not found"},
      {"tavmir://app//etc/passwd", 404, "invalid protocol request. file not found"},
      {"tavmir://app/C:index.html", 404, "invalid protocol request. file not found"},
      {"tavmir://app/inside.css", 200, "text/css"},
      {"tavmir://app/also-sub/x.css", 200, "text/css"},
      {"tavmir://app/secret.txt", 404, "invalid protocol request. file not found"},
      {"tavmir://app/relative.txt", 404, "invalid protocol request. file not found"},
      {"tavmir://app/out/secret.txt", 404, "invalid protocol request. file not found"},
      {"tavmir://app/environ.txt", 404, "invalid protocol request. file not found"},
      {"tavmir://app/zero.txt", 404, "invalid protocol request. file not found"},
      {"tavmir://app/fifo.txt", 404, "invalid protocol request. file not found"},
      {"tavmir://app", 400, "invalid protocol request. missing path"},
      {"tavmir://", 400, "invalid protocol request. missing path"},
      {"tavmir:/", 400, "invalid protocol request. bad protocol"},
      {"https://app/index.html", 400, "invalid protocol request. bad protocol"},
      {"tavmir://App/index.html", 400, "invalid protocol request. invalid mode"},
      {"tavmir:///index.html", 400, "invalid protocol request. invalid mode"},
      {"tavmir://resource/", 404, "no handler found"},
      {"tavmir://resource/get_logs", 404, "no handler found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // No services are passed, which is why the resource rows end in "no handler found".
    auto out = handle_now(c.url, root, false);
    EXPECT_EQ(out.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(out.content_type, c.body_or_type);
      // Without the dev UI, app files leave this header out, while resource mode sets it to the
      // application's origin.
      EXPECT_EQ(out.allow_origin, std::nullopt);
    } else {
      EXPECT_EQ(out.body, c.body_or_type);
      EXPECT_EQ(out.headers, 0u);  // no type, no cross-origin header on an error
    }
  }
  // The table checks only the type of a 200, so the content is compared here to prove which file
  // was served.
  EXPECT_EQ(handle_now("tavmir://app/my%2520file.txt", root, false).body, "literal");
  EXPECT_EQ(handle_now("tavmir://app/a%20b.js?v=1#x", root, false).body, "1;");

  // The development front end is served from its own server: only that origin may read.
  auto dev = handle_now("tavmir://app/index.html", root, true);
  EXPECT_EQ(dev.allow_origin, std::string(kDevServerOrigin));
  EXPECT_EQ(dev.body, "<p>hi</p>");

  // A missing bundle path and one that names a file are told apart by their messages, both before
  // the requested name is examined.
  EXPECT_EQ(handle_now("tavmir://app/index.html", nullptr, false).body,
            "invalid protocol request. missing bundle path");
  EXPECT_EQ(handle_now("tavmir://app/index.html", std::make_shared<const fs::path>(bundle.path() / "index.html"),
                       false)
                .body,
            "invalid protocol request. bundle path is not a directory");
}

TEST(ResourceRequests, ResourceModeServicesAndHeaders) {
  tavmir_test_log::Capture capture;
  TempDir dir;
  dir.write("pic.png", "PNG");
  // Two services share a tag so that the order of the list shows in the answer.
  ServiceList services = {std::make_shared<EchoService>("thumbnail", "first"),
                          std::make_shared<EchoService>("thumbnail", "second"),
                          std::make_shared<EchoService>("get_logs", "logs")};

  // The query goes first, then the path is cut at its plain slashes into "a%2Fb%3Ac", "d%20e" and
  // "". Decoding comes last, so the escaped slash stays inside its parameter. The null bundle
  // shows that this mode needs none.
  auto decoded = handle_now("tavmir://resource/thumbnail/a%2Fb%3Ac/d%20e/?x=1", nullptr, false, services);
  EXPECT_EQ(decoded.status, 200);
  EXPECT_EQ(decoded.body, "first:thumbnail|a/b:c|d e|");  // only the first accepting service
  EXPECT_EQ(decoded.content_type, "text/plain");
  EXPECT_EQ(decoded.allow_origin, std::string(kAppOrigin));
  EXPECT_EQ(handle_now("tavmir://resource/get_logs?session=1", nullptr, true, services).body, "logs:get_logs");
  EXPECT_EQ(handle_now("tavmir://resource/thumbnail/a%20b#top", nullptr, true, services).body, "first:thumbnail|a b");
  EXPECT_EQ(handle_now("tavmir://resource/get_logs", nullptr, true, services).allow_origin,
            std::string(kDevServerOrigin));
  // A bad escape is a 400 here, where app mode answers 404.
  EXPECT_EQ(handle_now("tavmir://resource/thumbnail/%zz", nullptr, false, services).status, 400);

  auto answer = [&](ResourceResponse r) {
    return ServiceList{std::make_shared<FixedService>([r] { return r; })};
  };
  auto file = handle_now("tavmir://resource/fixed", nullptr, false,
                         answer({"image/png", FileBody{dir.path() / "pic.png"}}));
  EXPECT_EQ(file.body, "PNG");
  EXPECT_EQ(file.content_type, "image/png");
  auto bytes = handle_now("tavmir://resource/fixed", nullptr, false,
                          answer({"application/x-y", BytesBody{{0, 1, 2}}}));
  // The length is given because a C string would end at the first NUL.
  EXPECT_EQ(bytes.body, std::string("\0\1\2", 3));
  // A service naming a file that is not there is an internal failure: 500, with no path in the
  // body.
  auto missing = handle_now("tavmir://resource/fixed", nullptr, false,
                            answer({"image/png", FileBody{dir.path() / "none.png"}}));
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "failed to read file");
  // The path exists but is no regular file, so the read fails.
  auto folder = handle_now("tavmir://resource/fixed", nullptr, false, answer({"image/png", FileBody{dir.path()}}));
  EXPECT_EQ(folder.status, 500);
  // The line break would start a header of its own, so the whole response is refused although its
  // body was ready.
  auto bad_type = handle_now("tavmir://resource/fixed", nullptr, false, answer({"text/plain\r\nX: y", TextBody{""}}));
  EXPECT_EQ(bad_type.status, 500);
  EXPECT_EQ(bad_type.body, "failed to build response: invalid HTTP header value");

  // A failing service: its own error, an Other showing only its outermost message.
  auto failing = [](ResourceError e) {
    // The return type must be written out: a lambda that only throws is deduced as void and would
    // not fit the std::function.
    return ServiceList{std::make_shared<FixedService>([e]() -> ResourceResponse { throw e; })};
  };
  EXPECT_EQ(handle_now("tavmir://resource/fixed", nullptr, false,
                       failing(ResourceError::not_found("Session not found: x")))
                .body,
            "Session not found: x");
  auto other = handle_now("tavmir://resource/fixed", nullptr, false,
                          failing(ResourceError::other(tavmir::Error("inner").context("outer"))));
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "outer");
  EXPECT_EQ(other.headers, 0u);
  // The log form keeps the inner cause that the body above leaves out.
  EXPECT_EQ(debug_form(ResourceError::other(tavmir::Error("inner").context("outer"))), "Other(outer: inner)");
  EXPECT_EQ(debug_form(ResourceError::bad_request("x")), "BadRequest(\"x\")");

  bool logged = false;
  // The colon matters: the log line goes on with the cause, while the body stops at "failed to
  // read file".
  for (const auto& m : capture.messages()) logged |= m.starts_with("failed to read file: ");
  EXPECT_TRUE(logged);
}

// ---------------------------------------------------------------------------------------
// The manager: its thread, queue and service list.

using Events = tavmir_async::broadcast::Sender<WindowManagerEvent>;

struct Submitted {
  std::future<ProtocolResponse> future;
};

// std::promise can only be moved, so sharing it keeps the lambda copyable. A responder destroyed
// without being called breaks the promise and get() then throws, so a dropped request fails the
// test at once. The null bundle limits this helper to resource URLs and refusals.
Submitted submit(const ResourceManagerHandle& handle, std::string url, std::string method = "GET") {
  auto promise = std::make_shared<std::promise<ProtocolResponse>>();
  Submitted s{promise->get_future()};
  handle.handle_protocol_request(nullptr, ProtocolRequest{std::move(url), std::move(method)},
                                 [promise](ProtocolResponse r) { promise->set_value(std::move(r)); });
  return s;
}

// Bounded, so a lost answer is a failure and not a hang. get() empties the future, so a submission
// can be waited for only once.
ProtocolResponse wait(Submitted& s) {
  if (s.future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return s.future.get();
}

// Holds every request inside its handle() until opened.
class GateService final : public ResourceService {
 public:
  bool accepts(const ResourceRequest& r) const override { return r.tag == "gate"; }
  tavmir_async::Task<ResourceResponse> handle(ResourceRequest) const override {
    {
      // Released before the co_await. Held across it, the lock would block the next request on the
      // manager's one thread, and entered() as well.
      std::lock_guard lock(mutex_);
      ++entered_;
    }
    changed_.notify_all();
    co_await open_.cancelled();
    co_return ResourceResponse{"text/plain", TextBody{"opened"}};
  }
  // The token stays cancelled, so requests that enter later pass straight through.
  void open() { open_.cancel(); }
  // The number of requests that have entered, once it is at least `n` (or after 20 s).
  std::size_t entered(std::size_t n) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any waiting, so entered(0) returns the present count at
    // once.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
    return entered_;
  }

 private:
  // Mutable because handle() and entered() are const but still lock, count and signal.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::size_t entered_ = 0;
  tavmir_async::CancellationToken open_;
};

TEST(ResourceManagerLoop, ServicesInRegistrationOrderAndStatusesOfTheQueue) {
  tavmir_test_log::Capture capture;
  Events events(16);
  auto manager = ResourceManager::spawn(false, events);
  auto handle = manager.handle();

  auto before = submit(handle, "tavmir://resource/thumbnail/1");
  // Waiting for this answer before registering makes sure the request was handled with an empty
  // list.
  EXPECT_EQ(body_text(wait(before)), "no handler found");
  handle.blocking_register_service(std::make_shared<EchoService>("thumbnail", "first"));
  handle.blocking_register_service(std::make_shared<EchoService>("thumbnail", "second"));
  // The method plays no part in choosing the service or in the answer.
  auto post = submit(handle, "tavmir://resource/thumbnail/1", "POST");
  auto options = submit(handle, "tavmir://resource/thumbnail/1", "OPTIONS");
  EXPECT_EQ(body_text(wait(post)), "first:thumbnail|1");
  EXPECT_EQ(body_text(wait(options)), "first:thumbnail|1");

  // Requests that wait hold back only their own lane, and that one only once it is full;
  // registrations and other tags go on meanwhile.
  auto gate = std::make_shared<GateService>();
  handle.blocking_register_service(gate);
  std::vector<Submitted> held;
  held.reserve(kQueueCapacity);
  // Sends one more than the lane runs at once. The last path piece differs, but the tag is the
  // same, so they share a lane.
  for (std::size_t i = 0; i <= kLaneLimit; ++i) held.push_back(submit(handle, "tavmir://resource/gate/" + std::to_string(i)));
  EXPECT_EQ(gate->entered(kLaneLimit), kLaneLimit);
  auto beside = submit(handle, "tavmir://resource/thumbnail/beside");
  EXPECT_EQ(body_text(wait(beside)), "first:thumbnail|beside");
  handle.blocking_register_service(std::make_shared<EchoService>("late", "late"));
  auto late = submit(handle, "tavmir://resource/late");
  EXPECT_EQ(body_text(wait(late)), "late:late");
  // The loop took that request from the channel before it got to "late", so it had its chance to
  // enter by now.
  EXPECT_EQ(gate->entered(0), kLaneLimit);  // the one over the lane's limit still waits
  // A zero timeout only asks: none of the held requests may have been answered yet.
  for (const auto& h : held) EXPECT_EQ(h.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // With as many unanswered as the queue holds, the next is answered at once.
  while (held.size() < kQueueCapacity) held.push_back(submit(handle, "tavmir://resource/gate/more"));
  // Its own lane is idle. It is refused because the capacity covers all lanes together.
  auto refused = submit(handle, "tavmir://resource/thumbnail/late");
  // No waiting is allowed here: the handle calls the responder on this thread before submit()
  // returns.
  ASSERT_EQ(refused.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto busy = refused.future.get();
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(body_text(busy), "resource manager is at capacity");
  EXPECT_TRUE(busy.headers.empty());
  gate->open();
  // Opening the gate lets the running ones finish, and their slots pass to the waiting ones until
  // the lane is empty.
  for (auto& h : held) EXPECT_EQ(body_text(wait(h)), "opened");
  // The count equals the number held, so none was dropped or handled twice.
  EXPECT_EQ(gate->entered(kQueueCapacity), kQueueCapacity);
  // Answered requests have given their places back, so a new one is accepted.
  auto again = submit(handle, "tavmir://resource/thumbnail/again");
  EXPECT_EQ(wait(again).status, 200);

  // Dropping every sender with requests still queued: they are answered, then the loop ends.
  auto last = submit(handle, "tavmir://resource/thumbnail/last");
  // This handle owns the sender too; left in place, it would keep the channel open and join()
  // would not return.
  handle = ResourceManagerHandle();
  manager.join();
  // Looked at after the join, which returns only once the accepted requests have their answers.
  EXPECT_EQ(body_text(wait(last)), "first:thumbnail|last");
}

TEST(ResourceManagerLoop, RuntimeFailureIsOneCriticalErrorThenNotRunning) {
  tavmir_test_log::Capture capture;
  Events events(16);
  // Subscribed before the spawn, because the event goes out once and a later subscriber could miss
  // it.
  auto receiver = events.subscribe();
  ResourceManager::Options options;
  // The hook's exception takes the same path in the thread as a runtime that cannot be created.
  options.before_runtime = [] { throw tavmir::Error("no io driver"); };
  auto manager = ResourceManager::spawn(false, events, options);
  auto handle = manager.handle();
  // The thread drops its receiver before sending this event, so from here on the channel is closed
  // and the 503 below does not depend on timing.
  auto event = receiver.blocking_recv();
  auto* critical = std::get_if<manager::CriticalError>(&event);
  ASSERT_NE(critical, nullptr);
  // Only the outer message; the cause "no io driver" is looked for in the log below.
  EXPECT_EQ(critical->error->text(), "unable to create resource runtime");
  EXPECT_EQ(manager::event_name(event), "CriticalError");

  // A running manager would answer 404 for the null bundle, so the 503 shows that the request was
  // refused at the handle.
  auto refused = submit(handle, "tavmir://app/index.html");
  auto answer = wait(refused);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(body_text(answer), "resource manager is not running");
  // The inner catch checks the text and throws again, so that EXPECT_THROW still sees the type.
  EXPECT_THROW(
      {
        try {
          handle.blocking_register_service(std::make_shared<EchoService>("x", "x"));
        } catch (const tavmir::Error& e) {
          EXPECT_EQ(e.text(), "failed to send resource manager request");
          throw;
        }
      },
      tavmir::Error);
  // Neither the refused request nor the refused registration raises another event.
  EXPECT_FALSE(receiver.try_recv().has_value());  // once only
  auto messages = capture.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "unable to create resource runtime: no io driver"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "unable to handle resource manager request: channel is closed"),
            messages.end());
  handle = ResourceManagerHandle();
  manager.join();
}

}  // namespace resource_manager_test
}  // namespace tavmir_window::resource
