// libFuzzer target over the readers of the store model: every input is read as each project
// record, enum and patch, as a command envelope and as a menu, on the buffered tree (both
// flavours of messages), from a JSON value and from text. Malformed input must fail with a reader error, never crash or leak; both
// flavours accept the same input; whatever reads must write and read back to the same value.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavmir_serde/json.hpp"
#include "tavmir_store/app.hpp"
#include "tavmir_store/app_payloads.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/model_store.hpp"
#include "tavmir_store/project.hpp"

namespace {

using namespace tavmir_serde;
namespace s = tavmir_store;

[[noreturn]] void fail() { __builtin_trap(); }

template <class T>
void exercise(std::string_view text, const std::optional<Content>& content, const std::optional<nlohmann::json>& value) {
  std::optional<T> direct;
  try {
    direct = json_reader::from_str<T>(text);
  } catch (const DecodeError&) {
  }
  std::optional<T> buffered;
  if (content) {
    bool plain = false;
    try {
      buffered = from_content<T>(Content(*content));
      plain = true;
    } catch (const DecodeError&) {
    }
    bool erased = false;
    try {
      from_content<T>(Content(*content), ReadOptions{.flavor = Flavor::erased});
      erased = true;
    } catch (const DecodeError&) {
    }
    if (plain != erased) fail();
  }
  if (value) {
    try {
      from_value<T>(nlohmann::json(*value));
    } catch (const DecodeError&) {
    }
  }
  for (const auto* read : {&direct, &buffered}) {
    if (!*read) continue;
    const T& v = **read;
    if (!(json_reader::from_str<T>(to_text(v)) == v)) fail();
    nlohmann::json j;
    to_value(v, j);
    if (!(from_content<T>(json_reader::parse_content(value_to_text(j))) == v)) fail();
    if (!(from_value<T>(std::move(j)) == v)) fail();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<Content> content;
  try {
    content = json_reader::parse_content(text);
  } catch (const DecodeError&) {
  }
  std::optional<nlohmann::json> value;
  try {
    nlohmann::json v;
    json_reader::parse_value(text, v);
    value = std::move(v);
  } catch (const DecodeError&) {
  }

  exercise<s::Project>(text, content, value);
  exercise<std::map<std::string, s::Project>>(text, content, value);
  exercise<s::Scene>(text, content, value);
  exercise<s::Take>(text, content, value);
  exercise<std::vector<s::Media>>(text, content, value);
  exercise<s::SceneTimelineSegment>(text, content, value);
  exercise<s::SceneTimelineSegmentKind>(text, content, value);
  exercise<s::LayoutKind>(text, content, value);
  exercise<s::LayoutUpdate>(text, content, value);
  exercise<s::ScreenZoomUpdate>(text, content, value);
  exercise<s::ProjectSource>(text, content, value);
  exercise<s::SourceSpec>(text, content, value);
  exercise<s::TimelineRange>(text, content, value);
  exercise<std::vector<s::TimelineSelection>>(text, content, value);
  exercise<s::TranscriptionStatus>(text, content, value);
  exercise<s::MediaStatus>(text, content, value);
  exercise<s::ExportTimelineDialog>(text, content, value);
  exercise<s::ExportTimelineOptions>(text, content, value);
  exercise<s::ActiveEditPanel>(text, content, value);
  exercise<s::ProjectStorageStatus>(text, content, value);
  exercise<s::FeedbackReportingStatus>(text, content, value);
  exercise<s::GenericPatch>(text, content, value);
  exercise<s::GenericCommand>(text, content, value);
  exercise<s::CommandKind>(text, content, value);
  exercise<s::Menu>(text, content, value);
  return 0;
}
