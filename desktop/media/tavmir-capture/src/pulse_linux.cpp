/*
 * Asks the sound server one question by running a private PulseAudio main loop on the caller's
 * thread, so no thread or connection outlives the call. ask() builds a Session, connects it, and
 * optionally lists the sources through the same loop. A server that cannot be reached becomes an
 * answer with a reason, while a timeout or a failed listing is thrown. The context must be
 * connected before sources() is called.
 */
#include "pulse.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <algorithm>
#include <cstring>

#include "tavmir_base/error.hpp"

namespace tavmir_capture::pulse {
namespace {

using Clock = std::chrono::steady_clock;

// What one server may make us hold.
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxSources = 1024;

// Null gives an empty string. strnlen stops at the bound, so longer text is cut at 4096 bytes,
// possibly inside a UTF-8 character.
std::string bounded(const char* text) {
  if (text == nullptr) return {};
  std::string s(text, strnlen(text, kMaxText));
  return s;
}

class Session {
 public:
  Session() : loop_(pa_mainloop_new()) {
    if (loop_ == nullptr) throw tavmir::Error("Failed to create the sound server's main loop");
  }
  // The context works through the loop's API, so it is disconnected and released before the loop
  // is freed.
  ~Session() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_mainloop_free(loop_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Empty when connected, else why there is no server.
  std::optional<std::string> connect(Clock::time_point deadline) {
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "tavmir");
    if (context_ == nullptr) throw tavmir::Error("Failed to create a sound server context");
    // A refusal here is returned, not thrown: having no server is an ordinary answer.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::string(pa_strerror(pa_context_errno(context_)));
    }
    while (true) {
      switch (pa_context_get_state(context_)) {
        case PA_CONTEXT_READY:
          return std::nullopt;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
          return std::string(pa_strerror(pa_context_errno(context_)));
        default:
          break;
      }
      if (!iterate(deadline)) throw timed_out("connecting");
    }
  }

  std::vector<microphone::ServerSource> sources(Clock::time_point deadline) {
    struct Query {
      std::vector<microphone::ServerSource> found;
      bool done = false;
      std::optional<std::string> failed;
    } query;
    // Without captures, the lambda converts to the C callback type; its state travels through the
    // user pointer.
    auto callback = [](pa_context* c, const pa_source_info* info, int eol, void* user) {
      auto* q = static_cast<Query*>(user);
      // eol is negative on an error, positive after the last source, and zero for an entry.
      if (eol < 0) {
        q->failed = pa_strerror(pa_context_errno(c));
        q->done = true;
        return;
      }
      if (eol > 0 || info == nullptr) {
        q->done = true;
        return;
      }
      // Further entries are dropped, but the listing runs on until its end marker sets done.
      if (q->found.size() >= kMaxSources) return;
      microphone::ServerSource s;
      s.name = bounded(info->name);
      s.description = bounded(info->description);
      s.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      s.channels = info->sample_spec.channels;
      s.rate = info->sample_spec.rate;
      q->found.push_back(std::move(s));
    };
    pa_operation* op = pa_context_get_source_info_list(context_, callback, &query);
    if (op == nullptr) throw tavmir::Error::format("Failed to list the sound server's sources: {}",
                                                  pa_strerror(pa_context_errno(context_)));
    // Declared after query, so it is destroyed first: when a timeout throws, the cancel keeps the
    // callback from writing to a query that is gone.
    struct Unref {
      pa_operation* op;
      ~Unref() {
        pa_operation_cancel(op);
        pa_operation_unref(op);
      }
    } unref{op};
    while (!query.done) {
      if (!iterate(deadline)) throw timed_out("listing its sources");
    }
    if (query.failed) throw tavmir::Error::format("Failed to list the sound server's sources: {}", *query.failed);
    // A member of a local is not moved implicitly, so without the move the list would be copied.
    return std::move(query.found);
  }

 private:
  // One turn of the loop, waiting at most until the deadline; false once it has passed.
  bool iterate(Clock::time_point deadline) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Poll takes microseconds as an int, where a negative value would wait forever. The check
    // above keeps it from being negative and the cap of 1000 s keeps it in range: 250 ms left
    // gives 250000.
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(wait, 1000000000))) < 0 ||
        pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
      throw tavmir::Error("The sound server's main loop failed");
    }
    return true;
  }

  static tavmir::Error timed_out(const char* what) {
    return tavmir::Error::format("The sound server did not answer in time ({})", what);
  }

  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
};

}  // namespace

// Connecting and listing each get the full limit, so with 2 s the call may take nearly 4 s.
Answer ask(std::chrono::milliseconds limit, bool list_sources) {
  Session session;
  Answer answer;
  if (auto no_server = session.connect(Clock::now() + limit)) {
    answer.no_server_reason = std::move(*no_server);
    return answer;
  }
  // An empty list, unlike none, says that a server answered, even when no listing was wanted.
  answer.sources.emplace();
  if (list_sources) *answer.sources = session.sources(Clock::now() + limit);
  return answer;
}

}  // namespace tavmir_capture::pulse
