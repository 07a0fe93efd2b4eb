#pragma once

// The log service of the browser views: "list_log_sessions" answers the sessions of the log
// folder, "get_logs/<session id>" the records of one session, both as JSON. It holds no
// state: every request lists the folder afresh and reads the session anew.

#include "tavmir_window/resource.hpp"

namespace tavmir::process::main::runtime::actors::log {

// The most a "get_logs" answer holds; records beyond it are left out.
inline constexpr std::size_t kMaxLogsAnswerBytes = 32 * 1024 * 1024;

class LogResourceService final : public tavmir_window::resource::ResourceService {
 public:
  bool accepts(const tavmir_window::resource::ResourceRequest& request) const override;
  tavmir_async::Task<tavmir_window::resource::ResourceResponse> handle(
      tavmir_window::resource::ResourceRequest request) const override;
};

tavmir_async::Task<tavmir_window::resource::ResourceResponse> handle_service_request(
    tavmir_window::resource::ResourceRequest request);

}  // namespace tavmir::process::main::runtime::actors::log
