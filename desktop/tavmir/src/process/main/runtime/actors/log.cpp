/*
 * Answers two browser requests about logs with JSON arrays built by hand: the sessions found in
 * the log folder, or the merged records of one of them. The request's tag picks the answer, and
 * failures leave as resource errors. A record answer is bounded in size and in how long it waits
 * for a session that is still being written, so it may hold only the first part of the records.
 */
#include "process/main/runtime/actors/log.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log_line.hpp"
#include "tavmir_log/reader/session.hpp"
#include "tavmir_window_model/scheme_resources.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main::runtime::actors::log {
namespace fs = std::filesystem;
using tavmir_log::reader::session::LogSession;
using tavmir_log::reader::session::NextRecord;
using tavmir_log::reader::session::SessionReader;
using tavmir_window::resource::ResourceError;
using tavmir_window::resource::ResourceRequest;
using tavmir_window::resource::ResourceResponse;
using tavmir_window::resource::TextBody;
using namespace std::chrono_literals;

namespace {

// Checked only when the reader has nothing ready: records that are already there are still taken
// after this time, up to the size limit.
constexpr auto kCollectFor = 1s;
// A live session answers "nothing yet" often: ask again after a short pause, not at once.
constexpr auto kWaitingPause = 5ms;

ResourceResponse json_answer(std::string json) {
  ResourceResponse response;
  namespace resources = tavmir_window::resources;
  // Both answers are built here with one content type, so the build stops if the two resources
  // ever differ.
  static_assert(resources::GetLogs::kContentType == resources::ListLogSessions::kContentType);
  response.content_type = std::string(resources::GetLogs::kContentType);
  response.body = TextBody{std::move(json)};
  // Logs hold paths, commands and e-mail addresses: no other origin may read them.
  response.own_origin_only = true;
  return response;
}

std::vector<LogSession> sessions_of_log_dir() {
  try {
    return tavmir_log::reader::session::parse_session_id(util::directory::log_dir());
  } catch (const std::exception&) {
    throw ResourceError::other(Error::from_current());
  }
}

ResourceResponse list_log_sessions() {
  std::vector<LogSession> sessions = sessions_of_log_dir();
  std::string json;
  json.reserve(128);
  json += '[';
  for (const auto& s : sessions) {
    const std::string& path = s.path.native();
    // One path that is not valid UTF-8 fails the whole list rather than being left out of it.
    if (!utf8::is_valid(path)) {
      throw ResourceError::other(Error("Failed to serialize log sessions: path contains invalid UTF-8 characters"));
    }
    // The opening bracket is the first byte, so a size above 1 means an entry is already there and
    // needs a comma before the next.
    if (json.size() > 1) json += ',';
    json += "{\"id\":";
    tavmir_log::append_json_string(json, s.id);
    json += ",\"timestamp\":";
    json += std::to_string(s.timestamp.time_since_epoch().count());
    json += ",\"path\":";
    tavmir_log::append_json_string(json, path);
    json += '}';
  }
  json += ']';
  return json_answer(std::move(json));
}

tavmir_async::Task<ResourceResponse> get_logs(std::string wanted) {
  std::vector<LogSession> sessions = sessions_of_log_dir();
  auto found = std::find_if(sessions.begin(), sessions.end(), [&](const LogSession& s) { return s.id == wanted; });
  // An unknown id is answered as not found, while a session that exists but cannot be opened gives
  // the general error below.
  if (found == sessions.end()) throw ResourceError::not_found("Session not found: " + wanted);

  std::optional<SessionReader> reader;
  std::exception_ptr failure;
  try {
    LogSession session = *found;
    reader.emplace(co_await SessionReader::open(std::move(session)));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) throw ResourceError::other(Error::from(failure));

  // The records go into the answer as they come, in merge order.
  std::string json;
  json.reserve(128);
  json += '[';
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    NextRecord next = co_await reader->next();
    if (next.kind() == NextRecord::Kind::Finished) break;
    if (next.kind() == NextRecord::Kind::Waiting) {
      if (std::chrono::steady_clock::now() - start > kCollectFor) break;
      co_await tavmir_async::sleep(kWaitingPause);
      continue;
    }
    // Remembered before the comma, so that dropping a record that does not fit takes its comma
    // away too and leaves valid JSON.
    std::size_t before = json.size();
    if (json.size() > 1) json += ',';
    tavmir_log::reader::input::append_json(json, next.entry());
    // The added 1 is the closing bracket. With the limit of 33554432 bytes, the text may reach
    // 33554431 here; one byte more and the last record is cut off again and the reading ends.
    if (json.size() + 1 > kMaxLogsAnswerBytes) {
      json.resize(before);
      break;
    }
  }
  reader.reset();  // its file readers end
  json += ']';
  co_return json_answer(std::move(json));
}

}  // namespace

bool LogResourceService::accepts(const ResourceRequest& request) const {
  return tavmir_window::resources::log_resource(request.tag).has_value();
}

tavmir_async::Task<ResourceResponse> LogResourceService::handle(ResourceRequest request) const {
  return handle_service_request(std::move(request));
}

tavmir_async::Task<ResourceResponse> handle_service_request(ResourceRequest request) {
  namespace resources = tavmir_window::resources;
  // A tag that names no log resource gives an empty optional, which equals neither case and ends
  // in the bad request below.
  const auto which = resources::log_resource(request.tag);
  if (which == resources::LogResource::ListLogSessions) co_return list_log_sessions();
  if (which == resources::LogResource::GetLogs) {
    auto params = resources::GetLogs::from(request);
    ResourceResponse response = co_await get_logs(std::move(params.session_id));
    co_return response;
  }
  throw ResourceError::bad_request("Unhandled service request: " + request.tag);
}

}  // namespace tavmir::process::main::runtime::actors::log
