// libFuzzer target over the readers of the store model: every input is read as each project
// record, enum and patch, as a command envelope and as a menu, on the buffered tree (both
// flavours of messages), from a JSON value and from text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_serde_fuzz/driver.hpp"
#include "tavmir_store/app.hpp"
#include "tavmir_store/app_payloads.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/model_store.hpp"
#include "tavmir_store/project.hpp"

namespace s = tavmir_store;
using tavmir_serde_fuzz::exercise;

constexpr tavmir_serde_fuzz::Checks kStore{.flavours = true};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tavmir_serde_fuzz::Input in(std::string_view(reinterpret_cast<const char*>(data), size));
  exercise<s::Project>(in, kStore);
  exercise<std::map<std::string, s::Project>>(in, kStore);
  exercise<s::Scene>(in, kStore);
  exercise<s::Take>(in, kStore);
  exercise<std::vector<s::Media>>(in, kStore);
  exercise<s::SceneTimelineSegment>(in, kStore);
  exercise<s::SceneTimelineSegmentKind>(in, kStore);
  exercise<s::LayoutKind>(in, kStore);
  exercise<s::LayoutUpdate>(in, kStore);
  exercise<s::ScreenZoomUpdate>(in, kStore);
  exercise<s::ProjectSource>(in, kStore);
  exercise<s::SourceSpec>(in, kStore);
  exercise<s::TimelineRange>(in, kStore);
  exercise<std::vector<s::TimelineSelection>>(in, kStore);
  exercise<s::TranscriptionStatus>(in, kStore);
  exercise<s::MediaStatus>(in, kStore);
  exercise<s::ExportTimelineDialog>(in, kStore);
  exercise<s::ExportTimelineOptions>(in, kStore);
  exercise<s::ActiveEditPanel>(in, kStore);
  exercise<s::ProjectStorageStatus>(in, kStore);
  exercise<s::FeedbackReportingStatus>(in, kStore);
  exercise<s::GenericPatch>(in, kStore);
  exercise<s::GenericCommand>(in, kStore);
  exercise<s::CommandKind>(in, kStore);
  exercise<s::Menu>(in, kStore);
  return 0;
}
