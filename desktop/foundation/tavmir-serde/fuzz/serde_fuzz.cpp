// libFuzzer target over the JSON text reader and the generic readers: every input is read
// as a buffered tree, as a JSON value and as each sample type on all three paths.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavmir_serde_fuzz/driver.hpp"
#include "tavmir_serde_tests/sample.hpp"

namespace m = tavmir_serde_tests::model;
using tavmir_serde_fuzz::exercise;
using tavmir_serde_fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tavmir_serde_fuzz::Input in(std::string_view(reinterpret_cast<const char*>(data), size));
  // The two tree builders accept exactly the same texts.
  if (in.content.has_value() != in.value.has_value()) fail();
  if (in.content) {
    tavmir_serde::Content copy(*in.content);
    nlohmann::json converted = tavmir_serde::value::to_json(std::move(copy));
    if (!(converted == *in.value)) fail();
  }

  exercise<m::Time>(in);
  exercise<m::Notification>(in);
  exercise<m::NotificationPatch>(in);
  exercise<m::CapturePatch>(in);
  exercise<m::Scope>(in);
  exercise<m::RecorderStatus>(in);
  exercise<m::Document>(in);
  exercise<m::LocalCaptureMainMessage>(in);
  exercise<m::LocalCaptureSourceConfiguration>(in, {.round_trip = false});  // f32 may overflow
  exercise<m::IpcMainMessage>(in);
  exercise<m::TaskPriority>(in);
  exercise<m::Tree>(in);
  exercise<m::Swatch>(in);
  exercise<m::Everything>(in, {.round_trip = false});
  exercise<std::vector<std::pair<std::uint32_t, std::string>>>(in);
  exercise<std::map<std::string, std::optional<std::int64_t>>>(in);
  exercise<tavmir_serde::JsonValue>(in);
  return 0;
}
