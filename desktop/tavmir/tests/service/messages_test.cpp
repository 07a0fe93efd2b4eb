// The source detection's arguments and messages as JSON, and what their readers refuse.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "service/services/source_detect/source_detect.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_capture/camera.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_service_model/messages.hpp"

namespace messages_test {

using namespace tavmir::service;
namespace records = tavmir_store::service;

// Built as a nlohmann::json and dumped without spaces. Its default object sorts its keys, so the
// expected strings list fields alphabetically ("authorized" before "id"), whatever order the
// structs declare them in.
std::string written(const auto& value) { return tavmir_serde::to_json_value(value).get().dump(); }

// An empty result means that T accepted the text. Parsing happens inside the try as well, so
// malformed JSON would come back as an error text rather than end the test.
template <class T>
std::string read_error(std::string_view text) {
  try {
    tavmir_serde::from_value<T>(nlohmann::json::parse(text));
  } catch (const std::exception&) {
    // Error::from_current takes no argument and works on the exception being handled, so it has to
    // be called within the catch block.
    return tavmir::Error::from_current().alternate_form();
  }
  return "";
}

TEST(SourceDetectMessages, WrittenForms) {
  SourceDetectServiceMessage empty = SourceDetectServiceMessage::SourcesUpdated{{}};
  EXPECT_EQ(written(empty), R"({"SourcesUpdated":[]})");
  EXPECT_EQ(tavmir_serde::from_value<SourceDetectServiceMessage>(nlohmann::json::parse(written(empty))), empty);
  EXPECT_EQ(written(SourceDetectArgs{}), "{}");

  // The source entries of the capture back end as the main process gets them.
  using tavmir_capture::SourceEntry;
  using tavmir_capture::SourceStatus;
  namespace camera = tavmir_capture::camera;
  namespace screen = tavmir_capture::screen;
  // The window has its id both as text and as a number; the JSON expected below carries the text,
  // "132".
  auto window = std::make_shared<screen::NativeScreenSource>(screen::NativeScreenSource::Window{"132", "Editor", 132});
  auto cam = std::make_shared<camera::NativeCameraSource>(
      "/dev/v4l/by-id/usb-Cam-video-index0", "Cam", "/dev/video0",
      std::vector<camera::NativeConfiguration>{{1280, 720, 30.0f}});
  // The two entries differ in both status and authorization, so a value fixed or taken from the
  // wrong entry would show.
  SourceDetectServiceMessage list = SourceDetectServiceMessage::SourcesUpdated{{
      services::source_detect::metadata(SourceEntry{window, SourceStatus::Connected, true}),
      services::source_detect::metadata(SourceEntry{cam, SourceStatus::Disconnected, false}),
  }};
  // A variant with fields is an object with one key, {"Screen":{...}}, while one without is the
  // bare string "Camera". The rate 30.0f is exact in a float, so it is written as 30.0 with no
  // rounding digits.
  EXPECT_EQ(written(list),
            R"({"SourcesUpdated":[)"
            R"({"authorized":true,"id":"132","kind":{"Screen":{"is_window":true}},"name":"Editor",)"
            R"("status":"Connected","supported_configurations":[]},)"
            R"({"authorized":false,"id":"/dev/v4l/by-id/usb-Cam-video-index0","kind":"Camera","name":"Cam",)"
            R"("status":"Disconnected","supported_configurations":[{"Camera":{"framerate":30.0,"resolution":[1280,720]}}]}]})");
  EXPECT_EQ(tavmir_serde::from_value<SourceDetectServiceMessage>(nlohmann::json::parse(written(list))), list);
}

TEST(SourceDetectMessages, WhatTheReadersRefuse) {
  struct Case {
    std::string text;
    std::string main_error;     // as SourceDetectMainMessage
    std::string service_error;  // as SourceDetectServiceMessage
  };
  // Each text is read as both types. `{}` and `3` fail before a variant's name is looked up, so
  // both readers give the same words. In the last case "Screen" is refused as a bare string
  // because that variant carries is_window.
  const std::vector<Case> cases = {
      {R"("SourcesUpdated")", "unknown variant `SourcesUpdated`, there are no variants",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Echo":1})", "unknown variant `Echo`, there are no variants",
       "unknown variant `Echo`, expected `SourcesUpdated`"},
      {R"({})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"(3)", "expected string or map", "expected string or map"},
      {R"({"SourcesUpdated":{}})", "there are no variants", "expected a sequence"},
      {R"({"SourcesUpdated":[{"id":"a"}]})", "there are no variants", "missing field `name`"},
      {R"({"SourcesUpdated":[{"id":"a","name":"A","kind":"Screen","status":"Connected","authorized":true,)"
       R"("supported_configurations":[]}]})",
       "there are no variants", "expected struct variant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The expected words need only occur somewhere in the error, so "there are no variants"
    // suffices without the variant's name.
    EXPECT_NE(read_error<SourceDetectMainMessage>(c.text).find(c.main_error), std::string::npos)
        << read_error<SourceDetectMainMessage>(c.text);
    EXPECT_NE(read_error<SourceDetectServiceMessage>(c.text).find(c.service_error), std::string::npos)
        << read_error<SourceDetectServiceMessage>(c.text);
  }
  // Arguments without fields read from an empty object or an empty array, and unknown keys are
  // ignored. A bare number is still refused.
  for (const char* accepted : {"{}", "[]", R"({"unknown":1})"}) EXPECT_EQ(read_error<SourceDetectArgs>(accepted), "") << accepted;
  EXPECT_NE(read_error<SourceDetectArgs>("3"), "");
}

}  // namespace messages_test
