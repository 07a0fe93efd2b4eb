/*
 * Asks the sound server for its sources and turns them into the microphones the rest of the
 * program can list. An answer without sources means no server was reached, which
 * query_server_sources returns as nullopt, so a server with no sources stays distinct from no
 * server. enumerate_microphones flattens both cases to an empty list, while
 * sound_server_unavailable gives the reason as text.
 */
#include "tavmir_capture/microphone.hpp"

#include <algorithm>
#include <atomic>

#include "pulse.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_capture::microphone {
namespace {

constexpr std::string_view kTarget = "tavmir_capture::windows::capture::microphone::source";
constexpr std::chrono::milliseconds kLimit{2000};

// Set while there is no server, so that its absence is told once, not every pass.
std::atomic<bool> told_no_server{false};

}  // namespace

std::shared_ptr<const NativeMicrophoneSource> microphone_from(const ServerSource& source) {
  if (source.is_monitor) return nullptr;
  std::vector<SupportedConfig> formats;
  bool known_rate = std::find(std::begin(kRates), std::end(kRates), source.rate) != std::end(kRates);
  // A source with 6 channels, say, is still listed but with no formats, and best_microphone_config
  // throws on an empty list once its capture runs.
  if ((source.channels == 1 || source.channels == 2) && known_rate) formats.push_back({source.channels, source.rate});
  return std::make_shared<const NativeMicrophoneSource>(tavmir::utf8::to_lossy(source.name),
                                                        tavmir::utf8::to_lossy(source.description), std::move(formats));
}

std::optional<std::vector<ServerSource>> query_server_sources(std::chrono::milliseconds limit) {
  pulse::Answer answer = pulse::ask(limit, true);
  if (!answer.sources) {
    // exchange returns the old value, so of several failing passes, even concurrent ones, one logs
    // until an answer with sources resets the flag.
    if (!told_no_server.exchange(true)) {
      tavmir_log::warn(kTarget, "No sound server: microphones are not listed ({})", answer.no_server_reason);
    }
    return std::nullopt;
  }
  told_no_server = false;
  return std::move(answer.sources);
}

std::optional<std::string> sound_server_unavailable() {
  // A throwing query counts as unavailable here, whereas query_server_sources lets the exception
  // through to its caller.
  try {
    pulse::Answer answer = pulse::ask(kLimit, false);
    if (!answer.sources) return "no sound server: " + answer.no_server_reason;
  } catch (const std::exception&) {
    return tavmir::Error::from_current().alternate_form();
  }
  return std::nullopt;
}

std::vector<SharedSource> enumerate_microphones() {
  std::vector<SharedSource> microphones;
  auto sources = query_server_sources(kLimit);
  if (!sources) return microphones;
  for (const ServerSource& s : *sources) {
    if (auto microphone = microphone_from(s)) microphones.push_back(std::move(microphone));
  }
  return microphones;
}

}  // namespace tavmir_capture::microphone
