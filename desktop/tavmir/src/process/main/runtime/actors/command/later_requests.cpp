#include "process/main/runtime/actors/command/later_requests.hpp"

#include <fmt/format.h>

#include <utility>

#include "process/main/runtime/actors/task/mod.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir::process::main::runtime::actors {

namespace {

std::string quote_text(std::string_view text) { return tavmir::utf8::debug_quoted(text); }

}  // namespace

namespace player {

std::string describe(const PlayerRequest& request) {
  if (const auto* play = std::get_if<PlayerRequest::Play>(&request.value)) {
    return "Play { session_id: " + quote_text(play->session_id) + " }";
  }
  if (const auto* pause = std::get_if<PlayerRequest::Pause>(&request.value)) {
    return "Pause { session_id: " + quote_text(pause->session_id) + " }";
  }
  const auto& seek = std::get<PlayerRequest::Seek>(request.value);
  return fmt::format("Seek {{ session_id: {}, time: {} }}", quote_text(seek.session_id), seek.time);
}

tavmir_async::Task<void> send(const PlaceholderHandle& player, PlayerRequest request) {
  co_await player.send(describe(request));
}

}  // namespace player



}  // namespace tavmir::process::main::runtime::actors
