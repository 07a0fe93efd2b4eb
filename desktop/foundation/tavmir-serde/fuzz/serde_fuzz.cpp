// libFuzzer target over the JSON text reader and the generic readers: every input is read
// as a buffered tree, as a JSON value and as each sample type on all three paths. Malformed
// input must fail with a reader error, never crash or leak; whatever reads must write and
// read back to the same value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavmir_serde/json.hpp"
#include "tavmir_serde_tests/sample.hpp"

namespace {

using namespace tavmir_serde;
namespace m = tavmir_serde_tests::model;

[[noreturn]] void fail() { __builtin_trap(); }

template <class T>
void exercise(std::string_view text, const std::optional<Content>& content, const std::optional<nlohmann::json>& value,
              bool round_trip = true) {
  std::optional<T> direct;
  try {
    direct = json_reader::from_str<T>(text);
  } catch (const DecodeError&) {
  }
  std::optional<T> buffered;
  if (content) {
    try {
      buffered = from_content<T>(Content(*content));
    } catch (const DecodeError&) {
    }
  }
  if (value) {
    try {
      from_value<T>(nlohmann::json(*value));
    } catch (const DecodeError&) {
    }
  }
  if (!round_trip) return;
  for (const auto* read : {&direct, &buffered}) {
    if (!*read) continue;
    const T& v = **read;
    if (!(json_reader::from_str<T>(to_text(v)) == v)) fail();
    if (!(json_reader::from_str<T>(to_pretty_text(v)) == v)) fail();
    nlohmann::json j;
    to_value(v, j);
    if (!(json_reader::from_str<T>(value_to_text(j)) == v)) fail();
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
  // The two tree builders accept exactly the same texts.
  if (content.has_value() != value.has_value()) fail();
  if (content) {
    Content copy(*content);
    nlohmann::json converted = value::to_json(std::move(copy));
    if (!(converted == *value)) fail();
  }

  exercise<m::Time>(text, content, value);
  exercise<m::Notification>(text, content, value);
  exercise<m::NotificationPatch>(text, content, value);
  exercise<m::CapturePatch>(text, content, value);
  exercise<m::Scope>(text, content, value);
  exercise<m::RecorderStatus>(text, content, value);
  exercise<m::Document>(text, content, value);
  exercise<m::LocalCaptureMainMessage>(text, content, value);
  exercise<m::LocalCaptureSourceConfiguration>(text, content, value, /*round_trip=*/false);  // f32 may overflow
  exercise<m::IpcMainMessage>(text, content, value);
  exercise<m::TaskPriority>(text, content, value);
  exercise<m::Tree>(text, content, value);
  exercise<m::Swatch>(text, content, value);
  exercise<m::Everything>(text, content, value, /*round_trip=*/false);
  exercise<std::vector<std::pair<std::uint32_t, std::string>>>(text, content, value);
  exercise<std::map<std::string, std::optional<std::int64_t>>>(text, content, value);
  exercise<JsonValue>(text, content, value);
  return 0;
}
