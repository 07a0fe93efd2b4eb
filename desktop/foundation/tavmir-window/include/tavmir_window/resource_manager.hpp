#pragma once

// The resource manager: answers the `tavmir` scheme requests of every browser view on a
// thread "resource-manager" with a single-threaded runtime of its own. Mode `app` serves the
// front end's files from the window's bundle folder, mode `resource` is answered by the
// registered resource services (the first one that accepts a tag).
//
// Requests are answered side by side, in lanes: the app's files, each tag that a service
// accepts, and one for all the rest. A lane runs at most `lane_limit` requests at once and
// keeps the others waiting in arrival order, so a service that waits long (a task on a stuck
// worker) holds back only later requests of its own tag, and only once its lane is full; a
// page holds at most that many of each in flight, and every lane's bodies are bounded.
//
// Submitting never waits: with `capacity` requests unanswered the next is answered 429, a
// queue whose loop is gone 503.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_window/events.hpp"
#include "tavmir_window/resource.hpp"

namespace tavmir_window::resource {

// The origins under which the browser views see the scheme's two modes, and the one of the
// development server that serves the front end with the "dev" UI.
inline constexpr std::string_view kAppOrigin = "tavmir://app";
inline constexpr std::string_view kResourceOrigin = "tavmir://resource";
inline constexpr std::string_view kDevServerOrigin = "http://localhost:34256";

inline constexpr std::size_t kQueueCapacity = 10000;
inline constexpr std::size_t kLaneLimit = 8;
// The largest file that mode `app` or a `File` body serves; larger ones fail to read.
inline constexpr std::uint64_t kMaxFileBytes = 512ull * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A browser view's request. Only the URL is read: every method is answered alike.
struct ProtocolRequest {
  std::string url;
  std::string method = "GET";
};

struct ProtocolResponse {
  int status = 200;
  Headers headers;
  std::vector<std::uint8_t> body;
};

// Takes the answer, once, on the resource manager's thread (or at once on the submitting
// thread for 429 and 503).
using Responder = std::function<void(ProtocolResponse)>;

// "tavmir://<mode>/<path>[?query][#fragment]" taken apart, the path without the query and
// the fragment and still escaped; BadRequest otherwise.
struct ParsedRequest {
  std::string mode;
  std::string path;
};
ParsedRequest parse_protocol_request(std::string_view url);

// "application/javascript" and "text/javascript" get "; charset=utf-8".
std::string with_javascript_charset(std::string_view content_type);
// From the extension of the last component, by the built-in table of the front end's
// file kinds (case-insensitive); "application/octet-stream" for anything else.
std::string content_type_for_path(std::string_view path);
// Percent-decodes one resource parameter, or the path of an app file; none when an escape
// is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// The answer of a failed request: its status, the message as the body, no headers.
ProtocolResponse error_response(const ResourceError& error);
// "BadRequest(\"...\")", "NotFound(\"...\")" or "Other(<message and causes>)".
std::string debug_form(const ResourceError& error);

using ServiceList = std::vector<std::shared_ptr<const ResourceService>>;

// One request, on the manager's runtime; throws ResourceError.
tavmir_async::Task<ProtocolResponse> handle_request(ProtocolRequest request,
                                                    std::shared_ptr<const std::filesystem::path> bundle_path,
                                                    bool dev_ui, const ServiceList& services);

namespace detail {
struct Queue;
}

// A sender of the queue; copies go to every scheme handler and to the main program.
class ResourceManagerHandle {
 public:
  ResourceManagerHandle();  // closed: every request is answered 503
  explicit ResourceManagerHandle(std::shared_ptr<detail::Queue> queue);

  // Called once per request on the thread of the window event loop; never waits.
  void handle_protocol_request(std::shared_ptr<const std::filesystem::path> bundle_path, ProtocolRequest request,
                               Responder responder) const;
  // Queued when there is room (waiting while the queue is full); returns before the loop
  // takes it, so every request queued later already sees the service. Throws tavmir::Error
  // "failed to send resource manager request" once the loop is gone.
  tavmir_async::Task<void> register_service(std::shared_ptr<const ResourceService> service) const;
  // As register_service, for a plain thread, which it blocks.
  void blocking_register_service(std::shared_ptr<const ResourceService> service) const;

 private:
  std::shared_ptr<detail::Queue> queue_;
};

class ResourceManager {
 public:
  struct Options {
    std::size_t capacity = kQueueCapacity;  // requests submitted and not yet answered
    std::size_t lane_limit = kLaneLimit;
    // Builds the thread's runtime; a throw stands for a runtime that cannot be built.
    std::function<void()> before_runtime = {};
  };

  // Starts the thread "resource-manager"; throws when the thread cannot be started.
  static ResourceManager spawn(bool dev_ui, tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events);
  static ResourceManager spawn(bool dev_ui, tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events,
                               Options options);

  ResourceManager(ResourceManager&&) noexcept;
  ResourceManager& operator=(ResourceManager&&) noexcept;
  // Lets go of the manager's sender; the thread runs on until every handle is gone.
  ~ResourceManager();

  ResourceManagerHandle handle() const;
  // Lets go of the manager's sender and waits for the thread, which ends once every other
  // handle is gone too and the requests taken are answered.
  void join();

 private:
  ResourceManager(std::shared_ptr<detail::Queue> queue, std::thread thread);
  std::shared_ptr<detail::Queue> queue_;
  std::thread thread_;
};

}  // namespace tavmir_window::resource
