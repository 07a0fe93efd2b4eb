/*
 * Runs the blocking permission probes and settings openers under a time limit and turns a timeout,
 * a thread that cannot start or an exception into a plain false. A check asks three probes side by
 * side and joins their answers; a request picks one opener by permission. Both task bodies hand
 * this waiting to the blocking pool and await the outcome.
 */
#include "tasks/permissions.hpp"

#include "tasks/kinds.hpp"
#include "tavmir_async/runtime.hpp"

#include <future>
#include <thread>

#include "tavmir_base/error.hpp"
#include "tavmir_capture/permission.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::tasks {

namespace {

// The probe's answer, or false when it has not answered within `limit` (or failed).
bool answer_within_limit(const char* what, bool (*probe)(), std::chrono::milliseconds limit) {
  // The promise is shared because the detached thread may outlive this call: after a timeout it
  // still needs somewhere to put its answer, which is then dropped with the last reference.
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = promise->get_future();
  try {
    std::thread([promise, probe] {
      try {
        promise->set_value(probe());
      } catch (...) {
        // An exception that escaped the thread's function would end the process, so it travels
        // through the future and is thrown again by get().
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::exception& e) {
    tavmir_log::error(kPermissionsLogTarget, "Could not start the {}: {}", what, e.what());
    return false;
  }
  // Returns as soon as the answer is there. With a limit of 2000 ms, a probe that needs 2500 ms
  // counts as false at 2000 and its late answer is not read.
  if (answer.wait_for(limit) != std::future_status::ready) {
    tavmir_log::warn(kPermissionsLogTarget, "The {} did not answer within {} ms: not allowed", what, limit.count());
    return false;
  }
  try {
    // The future is ready by now, so this does not block.
    return answer.get();
  } catch (const std::exception& e) {
    tavmir_log::error(kPermissionsLogTarget, "The {} failed: {}", what, e.what());
    return false;
  }
}

}  // namespace

check_permissions::CheckPermissionsTaskResult check_permissions::check(std::chrono::milliseconds limit) {
  CheckPermissionsTaskResult result;
  // The three at once: each may wait for its limit.
  auto camera = std::async(std::launch::async, [&] {
    return answer_within_limit("camera check", tavmir_capture::permission::check_camera_permission, limit);
  });
  auto microphone = std::async(std::launch::async, [&] {
    return answer_within_limit("microphone check", tavmir_capture::permission::check_microphone_permission, limit);
  });
  // The screen probe uses the calling thread while the other two run. Their lambdas refer to
  // `limit` in this frame, which holds because a future from std::async waits for its thread
  // before it is destroyed.
  result.screen = answer_within_limit("screen check", tavmir_capture::permission::check_screen_capture_permission, limit);
  result.camera = camera.get();
  result.microphone = microphone.get();
  result.accessibility = true;
  return result;
}

request_permissions::RequestPermissionsTaskResult request_permissions::request(request_permissions::RequestPermissionsTaskArgs kind,
                                                          std::chrono::milliseconds limit) {
  using tavmir_capture::permission::open_camera_privacy_settings;
  using tavmir_capture::permission::open_microphone_privacy_settings;
  using tavmir_capture::permission::open_screen_capture_privacy_settings;
  switch (kind) {
    case RequestPermissionsTaskArgs::Screen:
      return {answer_within_limit("screen capture settings", open_screen_capture_privacy_settings, limit)};
    case RequestPermissionsTaskArgs::Camera:
      return {answer_within_limit("camera settings", open_camera_privacy_settings, limit)};
    case RequestPermissionsTaskArgs::Microphone:
      return {answer_within_limit("microphone settings", open_microphone_privacy_settings, limit)};
    case RequestPermissionsTaskArgs::Accessibility:
      // Accessibility has no page to open and leaves the switch for the plain true below.
      break;
  }
  return {true};
}

// The probes block: they run on the blocking pool, and their limit keeps the worker's
// runtime free of a sound server that never answers.
tavmir_async::Task<check_permissions::CheckPermissionsTaskResult> check_permissions::CheckPermissionsTask::execute(
    std::shared_ptr<TaskContext>, const CheckPermissionsTaskArgs&) {
  co_return co_await tavmir_async::spawn_blocking([] { return check_permissions::check(); }).join();
}

tavmir_async::Task<request_permissions::RequestPermissionsTaskResult>
request_permissions::RequestPermissionsTask::execute(std::shared_ptr<TaskContext>,
                                                     const RequestPermissionsTaskArgs& args) {
  // The job gets its own copy of the value, so it does not depend on `args` while it runs on
  // another thread.
  const RequestPermissionsTaskArgs kind = args;
  co_return co_await tavmir_async::spawn_blocking([kind] { return request_permissions::request(kind); }).join();
}

}  // namespace tavmir::tasks
