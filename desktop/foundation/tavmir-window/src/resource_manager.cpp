#include "tavmir_window/resource_manager.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <variant>

#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/file.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_window_model/scheme_resources.hpp"

namespace tavmir_window::resource {

namespace {

constexpr std::string_view kTarget = "tavmir_window::resource";

// A place among the unanswered requests, given back when its request is answered or
// dropped.
class Ticket {
 public:
  Ticket() = default;
  // Does not add to the counter: the caller counts the place itself, while release() takes it off.
  explicit Ticket(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  // Moving leaves the source's pointer null, so only one ticket gives the place back.
  Ticket(Ticket&& other) noexcept : count_(std::move(other.count_)) {}
  Ticket& operator=(Ticket&& other) noexcept {
    if (this != &other) {
      // The place held so far is given back first; overwriting the pointer alone would leave it
      // counted for good.
      release();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  ~Ticket() { release(); }
  void release() {
    if (count_) count_->fetch_sub(1);
    // Makes a second call do nothing, so an early release followed by the destructor subtracts
    // once.
    count_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Owns what a request needs until its answer. A packet dropped unanswered still gives its place
// back through the ticket.
struct RequestPacket {
  ProtocolRequest request;
  std::shared_ptr<const std::filesystem::path> bundle_path;
  Responder responder;
  Ticket ticket;
};
struct RegisterPacket {
  std::shared_ptr<const ResourceService> service;
};
using Packet = std::variant<RequestPacket, RegisterPacket>;

// Sets no headers, so an error answer has neither a content type nor an allowed origin.
ProtocolResponse plain_answer(int status, std::string_view body) {
  return ProtocolResponse{status, {}, std::vector<std::uint8_t>(body.begin(), body.end())};
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Nothing outside the bundle folder: no "..", no absolute or drive or share prefix, no NUL.
bool is_confined(std::string_view path) {
  if (path.empty()) return true;  // names the folder itself, refused as not a file later
  // Joined to a folder with std::filesystem, an absolute path would replace the folder.
  if (is_separator(path.front())) return false;
  // "C:index.html" is refused even without a separator after the colon; "ab:c" passes, as its
  // second character is not the colon.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    return false;
  // A NUL ends the name early for C file functions: "index.html\0.txt" could open index.html while
  // its type came from ".txt".
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound is <= because start can equal the size after a trailing separator: "a/" gives "a"
  // and then an empty piece, and substr() accepts that position.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    // Whole pieces are compared, so "a..b" and "..." pass, while "sub/../x" is refused although it
    // would stay inside the folder.
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Read on the runtime's blocking pool; a failure is logged with its cause and answered 500.
tavmir_async::Task<std::vector<std::uint8_t>> read_file_blocking(std::filesystem::path path) {
  std::vector<std::uint8_t> bytes;
  try {
    auto job = tavmir_async::spawn_blocking(
        [path] { return tavmir::read_regular_file<std::vector<std::uint8_t>>(path, kMaxFileBytes); });
    bytes = co_await job.join();
  } catch (const tavmir_async::JoinError&) {
    tavmir_log::error(kTarget, "failed to read file: background task failed");
    throw ResourceError::other(tavmir::Error("failed to read file"));
  } catch (const std::exception&) {
    // The cause goes to the log only; the error thrown next carries just the general text that the
    // page will see.
    tavmir_log::error(kTarget, "failed to read file: {:#}", tavmir::Error::from_current());
    throw ResourceError::other(tavmir::Error("failed to read file"));
  }
  co_return bytes;
}

// A header value that HTTP can carry: visible ASCII, spaces and tabs.
bool is_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u == '\t') continue;
    // Refuses CR and LF above all: a type of "text/plain\r\nX: y" would otherwise add a header of
    // its own to the response.
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::string_view allowed_origin(bool dev_ui) { return dev_ui ? kDevServerOrigin : kAppOrigin; }

// A bad escape, a way out of the folder and a file that is not found give the same 404 text, so
// the page cannot tell them apart. A read that throws becomes a 500.
tavmir_async::Task<ProtocolResponse> serve_app(std::string path,
                                               std::shared_ptr<const std::filesystem::path> bundle_path,
                                               bool dev_ui) {
  if (!bundle_path) throw ResourceError::not_found("invalid protocol request. missing bundle path");
  // The error_code overload returns false on failure instead of throwing, so an absent or
  // unreadable folder also ends as this 404.
  std::error_code ec;
  if (!std::filesystem::is_directory(*bundle_path, ec))
    throw ResourceError::not_found("invalid protocol request. bundle path is not a directory");
  // The address names the file escaped ("a%20b.js" is "a b.js"); what it names is checked,
  // so an escaped ".." or NUL is refused like a plain one.
  std::optional<std::string> decoded = percent_decode(path);
  if (!decoded || decoded->empty() || !is_confined(*decoded))
    throw ResourceError::not_found("invalid protocol request. file not found");
  // From here on the decoded name serves for both the read and the type. It is not decoded again:
  // "%252e%252e" is the literal name "%2e%2e".
  path = std::move(*decoded);
  // Only regular files inside the folder: a link placed there that points out of it (to a
  // file of the user's, or /proc/self/environ) finds nothing.
  std::optional<std::vector<std::uint8_t>> body;
  try {
    // Folder and path are copied into the job, which runs on the blocking pool and must not depend
    // on this coroutine's locals.
    auto job = tavmir_async::spawn_blocking([folder = *bundle_path, path] {
      return tavmir::read_regular_file_in<std::vector<std::uint8_t>>(folder, std::filesystem::path(path),
                                                                     kMaxFileBytes);
    });
    body = co_await job.join();
  } catch (const tavmir_async::JoinError&) {
    tavmir_log::error(kTarget, "failed to read file: background task failed");
    throw ResourceError::other(tavmir::Error("failed to read file"));
  } catch (const std::exception&) {
    tavmir_log::error(kTarget, "failed to read file: {:#}", tavmir::Error::from_current());
    throw ResourceError::other(tavmir::Error("failed to read file"));
  }
  if (!body) throw ResourceError::not_found("invalid protocol request. file not found");
  ProtocolResponse response;
  response.headers.emplace_back("Content-Type", content_type_for_path(path));
  // With the "dev" UI the pages come from the development server, which alone may read.
  if (dev_ui) response.headers.emplace_back("Access-Control-Allow-Origin", std::string(allowed_origin(dev_ui)));
  response.body = std::move(*body);
  co_return response;
}

// Turns "thumbnail/a%2Fb/c" into the tag "thumbnail" with the parameters "a/b" and "c", then
// builds the response from the first service that accepts it. The services are held by reference
// across suspensions, so the caller must keep the list alive until the task ends; serve() does so
// through its Job.
tavmir_async::Task<ProtocolResponse> serve_resource(std::string path, bool dev_ui, const ServiceList& services) {
  ResourceRequest request;
  std::string_view rest(path);
  rest = rest.substr(0, rest.find('?'));
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t end = rest.find('/', start);
    std::string_view piece = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first) {
      // The tag is taken as written, without decoding; lane_of() reads it the same way.
      request.tag = std::string(piece);
      first = false;
    } else {
      // Pieces are cut first, then decoded: an id may hold "/" or ":" encoded.
      auto decoded = percent_decode(piece);
      if (!decoded) throw ResourceError::bad_request("invalid protocol request. bad parameter encoding");
      request.params.push_back(std::move(*decoded));
    }
    // Tested after the piece is stored, so a trailing slash yields an empty last parameter: "t/a/"
    // gives "a" and "".
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::shared_ptr<const ResourceService> chosen;
  for (const auto& service : services) {
    if (service->accepts(request)) {
      chosen = service;
      break;
    }
  }
  if (!chosen) throw ResourceError::not_found("no handler found");
  ResourceResponse answer;
  try {
    answer = co_await chosen->handle(std::move(request));
  } catch (const ResourceError&) {
    // A ResourceError from the service keeps its status; another exception becomes a 500 below.
    throw;
  } catch (const std::exception&) {
    throw ResourceError::other(tavmir::Error::from_current());
  }
  std::vector<std::uint8_t> body;
  // A service may name a file instead of loading it. The read then happens on the blocking pool
  // and does not stall the manager's single thread. A missing file is a 500 here, not the 404 of
  // app mode.
  if (auto* file = std::get_if<FileBody>(&answer.body)) {
    body = co_await read_file_blocking(file->path);
  } else if (auto* text = std::get_if<TextBody>(&answer.body)) {
    body.assign(text->text.begin(), text->text.end());
  } else {
    body = std::move(std::get<BytesBody>(answer.body).bytes);
  }
  if (!is_header_value(answer.content_type))
    throw ResourceError::other(tavmir::Error("failed to build response: invalid HTTP header value"));
  ProtocolResponse response;
  response.headers.emplace_back("Content-Type", std::move(answer.content_type));
  // Never "*": the logs and media of this user are for the application's own pages only.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(allowed_origin(dev_ui)));
  response.body = std::move(body);
  co_return response;
}

}  // namespace

namespace detail {
// Shared by the manager and its handles. The channel closes when the last owner lets go, and that
// ends the loop in run().
struct Queue {
  Queue(tavmir_async::mpsc::Sender<Packet> s, std::size_t c) : sender(std::move(s)), capacity(c) {}
  tavmir_async::mpsc::Sender<Packet> sender;
  const std::size_t capacity;
  // Requests submitted and not yet answered, queued or taken: never more than `capacity`.
  std::shared_ptr<std::atomic<std::size_t>> outstanding = std::make_shared<std::atomic<std::size_t>>(0);
};
}  // namespace detail

ParsedRequest parse_protocol_request(std::string_view url) {
  constexpr std::string_view prefix = "tavmir://";
  if (!url.starts_with(prefix)) throw ResourceError::bad_request("invalid protocol request. bad protocol");
  std::string_view rest = url.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) throw ResourceError::bad_request("invalid protocol request. missing path");
  // The query and the fragment are the page's, not part of what it names: a front end adds
  // "?v=1" to bust its cache, and its routes live in the fragment.
  std::string_view path = rest.substr(slash + 1);
  path = path.substr(0, path.find_first_of("?#"));
  return ParsedRequest{std::string(rest.substr(0, slash)), std::string(path)};
}

std::string with_javascript_charset(std::string_view content_type) {
  if (content_type == "application/javascript" || content_type == "text/javascript")
    return std::string(content_type) + "; charset=utf-8";
  return std::string(content_type);
}

std::string content_type_for_path(std::string_view path) {
  // Only the last component counts, so the dot in "v1.2/LICENSE" is not taken for an extension.
  auto last_sep = path.find_last_of("/\\");
  std::string_view name = last_sep == std::string_view::npos ? path : path.substr(last_sep + 1);
  auto dot = name.rfind('.');
  // A leading dot alone starts no extension: ".profile" is sent as plain bytes.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext;
  for (char c : name.substr(dot + 1)) ext.push_back(ascii_lower(c));
  // The front end's file kinds (schema/scheme.tvs); anything else is sent as bytes.
  for (const auto& [key, type] : resources::AppFiles::kTypes) {
    if (key == ext) return with_javascript_charset(type);
  }
  return "application/octet-stream";
}

// Returns nullopt for a "%" without two hex digits after it, which callers turn into an error.
// "%2F" gives 2 * 16 + 15 = 47, the slash; "+" is kept as it is.
std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // For "%2" the size is 2 and i + 2 is not below it, so the text is refused before a read past
    // its end.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]);
    int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own ++i steps over the "%".
    i += 2;
  }
  return out;
}

// For an Other the page gets the outermost message only; the inner causes show in debug_form(),
// which serve() writes to the log.
ProtocolResponse error_response(const ResourceError& error) { return plain_answer(error.status(), error.message()); }

std::string debug_form(const ResourceError& error) {
  switch (error.kind()) {
    case ResourceError::Kind::BadRequest:
      return fmt::format("BadRequest(\"{}\")", error.message());
    case ResourceError::Kind::NotFound:
      return fmt::format("NotFound(\"{}\")", error.message());
    case ResourceError::Kind::Other:
      if (error.error()) return fmt::format("Other({:#})", *error.error());
      return fmt::format("Other({})", error.message());
  }
  return error.message();
}

// Only the URL decides: the method is not read, so a POST is answered like a GET. A ResourceError
// is left to the caller, which makes an answer of it with error_response().
tavmir_async::Task<ProtocolResponse> handle_request(ProtocolRequest request,
                                                    std::shared_ptr<const std::filesystem::path> bundle_path,
                                                    bool dev_ui, const ServiceList& services) {
  auto parsed = parse_protocol_request(request.url);
  if (parsed.mode == resources::AppFiles::kMode) {
    co_return co_await serve_app(std::move(parsed.path), std::move(bundle_path), dev_ui);
  }
  if (parsed.mode == "resource") co_return co_await serve_resource(std::move(parsed.path), dev_ui, services);
  throw ResourceError::bad_request("invalid protocol request. invalid mode");
}

// ---------------------------------------------------------------------------------------

namespace {

// A failing responder is logged and goes no further. Leaving serve(), its exception would skip the
// lane's bookkeeping, and the drained signal would never come.
void respond(Responder& responder, ProtocolResponse response) {
  if (!responder) return;
  try {
    responder(std::move(response));
  } catch (const std::exception&) {
    tavmir_log::error(kTarget, "failed to send response: {:#}", tavmir::Error::from_current());
  }
}

// One request in its lane, with the services registered before it arrived.
struct Job {
  RequestPacket packet;
  // run() replaces the list and does not change it, so a later registration leaves an admitted
  // request's services as they were.
  std::shared_ptr<const ServiceList> services;
};

// `running` counts the lane's serve() tasks. Jobs wait only while it is at the limit.
struct Lane {
  std::size_t running = 0;
  std::deque<Job> waiting;
};

// The requests taken from the queue and not yet answered, by lane. Only the manager's
// runtime touches it; the lock keeps that from mattering.
struct Lanes {
  Lanes(bool ui, std::size_t l) : dev_ui(ui), limit(l) {}
  const bool dev_ui;
  const std::size_t limit;
  std::mutex mutex;
  std::map<std::string, Lane> lanes;
  // Counts running and waiting jobs alike: admit() adds, serve() takes off after the answer.
  std::size_t unanswered = 0;
  bool closed = false;
  tavmir_async::CancellationToken drained;  // closed, and every request answered
};

// The lane of a request: mode app, a tag that a service accepts, or everything else (all
// answered at once with an error).
std::string lane_of(const ProtocolRequest& request, const ServiceList& services) {
  ParsedRequest parsed;
  try {
    parsed = parse_protocol_request(request.url);
  } catch (const ResourceError&) {
    return "";
  }
  if (parsed.mode == resources::AppFiles::kMode) return std::string(resources::AppFiles::kMode);
  if (parsed.mode != "resource") return "";
  std::string_view path(parsed.path);
  path = path.substr(0, path.find('?'));
  // accepts() sees the tag with no parameters here. A service that looked at them could be chosen
  // later and yet have no lane of its own.
  ResourceRequest probe{std::string(path.substr(0, path.find('/'))), {}};
  for (const auto& service : services) {
    // The prefix keeps a tag apart from the app mode's lane. Tags that no service knows share the
    // empty lane, so made-up ones do not add map entries of their own.
    if (service->accepts(probe)) return "resource/" + probe.tag;
  }
  return "";
}

tavmir_async::Task<void> serve(std::shared_ptr<Lanes> lanes, std::string lane, Job job);

// Starts the job, or queues it behind its lane's running ones.
void admit(const std::shared_ptr<Lanes>& lanes, std::string lane, Job job) {
  {
    std::lock_guard lock(lanes->mutex);
    ++lanes->unanswered;
    Lane& entry = lanes->lanes[lane];
    if (entry.running >= lanes->limit) {
      entry.waiting.push_back(std::move(job));
      return;
    }
    ++entry.running;
  }
  // Outside the locked block, since serve() takes the same non-recursive mutex.
  tavmir_async::spawn(serve(lanes, std::move(lane), std::move(job))).detach();
}

// Keeps one of the lane's running slots for as long as jobs wait there, answering them one after
// another in this loop.
tavmir_async::Task<void> serve(std::shared_ptr<Lanes> lanes, std::string lane, Job job) {
  std::optional<Job> next;
  while (true) {
    auto& item = job.packet;
    std::optional<ProtocolResponse> response;
    std::optional<ResourceError> failure;
    try {
      response = co_await handle_request(std::move(item.request), std::move(item.bundle_path), lanes->dev_ui,
                                         *job.services);
    } catch (const ResourceError& e) {
      failure = e;
    } catch (const std::exception&) {
      failure = ResourceError::other(tavmir::Error::from_current());
    }
    if (failure) {
      tavmir_log::error(kTarget, "resource manager error: {}", debug_form(*failure));
      response = error_response(*failure);
    }
    respond(item.responder, std::move(*response));
    // Frees what the responder captured now, not when the next job replaces it.
    item.responder = nullptr;
    // The place is given back only after the answer went out, so the capacity covers the whole
    // time until then.
    item.ticket.release();
    {
      std::lock_guard lock(lanes->mutex);
      --lanes->unanswered;
      auto found = lanes->lanes.find(lane);
      // Taking a waiting job passes the slot on and leaves `running` alone. With a limit of 2 and
      // one job waiting, the first to finish takes it and running stays 2; the next finds the
      // deque empty and lowers it to 1.
      if (!found->second.waiting.empty()) {
        next.emplace(std::move(found->second.waiting.front()));
        found->second.waiting.pop_front();
      } else if (--found->second.running == 0) {
        lanes->lanes.erase(found);
      }
      // Tested here as well as in run(), because either the closing or the final answer may come
      // last.
      if (!next && lanes->closed && lanes->unanswered == 0) lanes->drained.cancel();
    }
    if (!next) co_return;
    job = std::move(*next);
    next.reset();
  }
}

// Requests run side by side: each lane at most `lane_limit` at once, the rest of it waiting
// in arrival order, so a slow service holds back only its own tag's later requests. A
// registration applies to the requests that arrive after it.
tavmir_async::Task<void> run(tavmir_async::mpsc::Receiver<Packet> receiver, std::shared_ptr<Lanes> lanes) {
  auto services = std::make_shared<const ServiceList>();
  while (auto packet = co_await receiver.recv()) {
    if (auto* registration = std::get_if<RegisterPacket>(&*packet)) {
      // Copied and replaced, not changed in place: admitted jobs still read the old list.
      ServiceList more = *services;
      more.push_back(std::move(registration->service));
      services = std::make_shared<const ServiceList>(std::move(more));
      continue;
    }
    auto& item = std::get<RequestPacket>(*packet);
    std::string lane = lane_of(item.request, *services);
    admit(lanes, std::move(lane), Job{std::move(item), services});
  }
  {
    std::lock_guard lock(lanes->mutex);
    lanes->closed = true;
    if (lanes->unanswered == 0) lanes->drained.cancel();
  }
  // block_on() returns when this coroutine does, and the serve() tasks need that runtime to go on,
  // so leaving earlier would cut off requests not yet answered.
  co_await lanes->drained.cancelled();
}

void run_resource_thread(tavmir_async::mpsc::Receiver<Packet> receiver, std::shared_ptr<Lanes> lanes,
                         tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events,
                         std::function<void()> before_runtime) {
  tavmir::thread::set_current_name("resource-manager");
  std::optional<tavmir_async::Runtime> runtime;
  try {
    // Inside the try, so a throw from the hook takes the same path as a runtime that cannot be
    // created.
    if (before_runtime) before_runtime();
    runtime.emplace(tavmir_async::Runtime::current_thread());
  } catch (const std::exception&) {
    auto cause = tavmir::Error::from_current();
    tavmir_log::error(kTarget, "unable to create resource runtime: {:#}", cause);
    // Dropped before the event goes out, so whoever sees it finds the queue closed.
    { auto gone = std::move(receiver); }
    auto error = std::make_shared<const tavmir::Error>(cause.context("unable to create resource runtime"));
    // The failure is already in the log. An exception leaving a thread function would end the
    // process, so a failed send is let go.
    try {
      events.send(manager::CriticalError{std::move(error)});
    } catch (const std::exception&) {
    }
    return;
  }
  try {
    runtime->block_on(run(std::move(receiver), std::move(lanes)));
  } catch (const std::exception&) {
    tavmir_log::error(kTarget, "resource manager ended: {:#}", tavmir::Error::from_current());
  }
}

}  // namespace

ResourceManagerHandle::ResourceManagerHandle() = default;
ResourceManagerHandle::ResourceManagerHandle(std::shared_ptr<detail::Queue> queue) : queue_(std::move(queue)) {}

// Does not wait for space. A refused request is answered on the caller's thread before this
// returns, with 429 when full and 503 when the manager is not running.
void ResourceManagerHandle::handle_protocol_request(std::shared_ptr<const std::filesystem::path> bundle_path,
                                                    ProtocolRequest request, Responder responder) const {
  if (!queue_) {
    tavmir_log::error(kTarget, "unable to handle resource manager request: channel is closed");
    respond(responder, plain_answer(503, "resource manager is not running"));
    return;
  }
  Ticket ticket(queue_->outstanding);
  // fetch_add() returns the old value, which makes check and claim one atomic step. With a
  // capacity of 2, callers that see 0 and 1 get in, and one that sees 2 gives its place back.
  if (queue_->outstanding->fetch_add(1) >= queue_->capacity) {
    ticket.release();
    tavmir_log::error(kTarget, "unable to handle resource manager request: channel is full");
    respond(responder, plain_answer(429, "resource manager is at capacity"));
    return;
  }
  auto result = queue_->sender.try_send(Packet(RequestPacket{std::move(request), std::move(bundle_path),
                                                             std::move(responder), std::move(ticket)}));
  if (result.ok()) return;
  // A refused send hands the packet back, and with it the responder that the answer needs.
  auto& packet = std::get<RequestPacket>(*result.value());
  // Possible with places still free, because registrations take space in the same channel but hold
  // no ticket.
  if (result.is_full()) {
    tavmir_log::error(kTarget, "unable to handle resource manager request: channel is full");
    respond(packet.responder, plain_answer(429, "resource manager is at capacity"));
  } else {
    tavmir_log::error(kTarget, "unable to handle resource manager request: channel is closed");
    respond(packet.responder, plain_answer(503, "resource manager is not running"));
  }
}

tavmir_async::Task<void> ResourceManagerHandle::register_service(std::shared_ptr<const ResourceService> service) const {
  if (!queue_) throw tavmir::Error("failed to send resource manager request");
  // Keeps the channel alive while the coroutine is suspended, even if this handle is gone by then.
  auto queue = queue_;
  // Named first: g++ 12 destroys an aggregate made inside a co_await expression twice.
  Packet packet(RegisterPacket{std::move(service)});
  try {
    co_await queue->sender.send(std::move(packet));
  } catch (const tavmir_async::ChannelClosed&) {
    throw tavmir::Error("failed to send resource manager request");
  }
}

// Returns once the registration is in the channel, not once it is applied. A request sent
// afterwards still sees the service, as the channel keeps the order.
void ResourceManagerHandle::blocking_register_service(std::shared_ptr<const ResourceService> service) const {
  if (!queue_) throw tavmir::Error("failed to send resource manager request");
  try {
    queue_->sender.blocking_send(Packet(RegisterPacket{std::move(service)}));
  } catch (const tavmir_async::ChannelClosed&) {
    throw tavmir::Error("failed to send resource manager request");
  }
}

ResourceManager ResourceManager::spawn(bool dev_ui,
                                       tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events) {
  return spawn(dev_ui, std::move(events), Options{});
}

ResourceManager ResourceManager::spawn(bool dev_ui,
                                       tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events,
                                       Options options) {
  auto [sender, receiver] = tavmir_async::mpsc::channel<Packet>(options.capacity);
  auto queue = std::make_shared<detail::Queue>(std::move(sender), options.capacity);
  // With a limit of 0, admit() would park each job with no running task to take it up.
  auto lanes = std::make_shared<Lanes>(dev_ui, std::max<std::size_t>(options.lane_limit, 1));
  std::thread thread(run_resource_thread, std::move(receiver), std::move(lanes), std::move(events),
                     std::move(options.before_runtime));
  return ResourceManager(std::move(queue), std::move(thread));
}

ResourceManager::ResourceManager(std::shared_ptr<detail::Queue> queue, std::thread thread)
    : queue_(std::move(queue)), thread_(std::move(thread)) {}
ResourceManager::ResourceManager(ResourceManager&&) noexcept = default;
ResourceManager& ResourceManager::operator=(ResourceManager&& other) noexcept {
  if (this != &other) {
    // Letting go of the sender allows the old thread to finish by itself. The detach is needed
    // because assigning over a joinable std::thread calls std::terminate.
    queue_.reset();
    if (thread_.joinable()) thread_.detach();
    queue_ = std::move(other.queue_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// Does not wait: the detached thread still answers what it accepted and runs on while a handle
// keeps the channel open.
ResourceManager::~ResourceManager() {
  queue_.reset();
  if (thread_.joinable()) thread_.detach();
}

// After join() or a move the queue is null, and a handle made here answers 503.
ResourceManagerHandle ResourceManager::handle() const { return ResourceManagerHandle(queue_); }

// Handles own the sender too, so with the loop running this blocks until the last of them is gone
// or emptied.
void ResourceManager::join() {
  queue_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavmir_window::resource
