// The local capture service's arguments and messages as JSON, what their readers refuse,
// and the printed forms of its values.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "service/services/local_capture/record/mod.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_service_model/messages.hpp"

namespace local_capture_messages_test {

using namespace tavmir::service;
namespace rec = tavmir::service::services::local_capture::record;

// Goes through a JSON value before dumping, so object keys come out sorted and without spaces;
// expected strings compared with this must list fields alphabetically, not in declaration order.
std::string written(const auto& value) { return tavmir_serde::to_json_value(value).get().dump(); }

// Returns the text of the error that reading `text` as T raises, or an empty string when the
// reading succeeds. The parse is inside the try as well, so malformed JSON also yields a non-empty
// text; callers that want a particular refusal have to look for its words.
template <class T>
std::string read_error(std::string_view text) {
  try {
    tavmir_serde::from_value<T>(nlohmann::json::parse(text));
  } catch (const std::exception&) {
    // The handler gives the exception no name and from_current() takes no argument, so the call
    // belongs inside this block, while the exception is still being handled.
    return tavmir::Error::from_current().alternate_form();
  }
  return "";
}

// The counterpart of read_error for texts that must be accepted: an exception is let through, and
// GoogleTest then fails the test at that point.
template <class T>
T read(std::string_view text) {
  return tavmir_serde::from_value<T>(nlohmann::json::parse(text));
}

TEST(LocalCaptureMessages, ArgumentsInBothFormsAndWhatIsRefused) {
  auto object = read<LocalCaptureArgs>(
      R"({"sources":[],"queue_configuration":"Balanced","preserve_original_cursor":false,"show_screen_capture_overlay":true})");
  // The array form carries no names, so its elements stand in a fixed order: sources, queue
  // configuration, original cursor, overlay. The two booleans differ here, so swapping them would
  // break the equality below.
  auto array = read<LocalCaptureArgs>(R"([[],"Balanced",false,true])");
  EXPECT_EQ(object, array);
  EXPECT_TRUE(object.sources.empty());
  EXPECT_EQ(object.queue_configuration, LocalCaptureQueueConfiguration::Balanced);
  EXPECT_TRUE(object.show_screen_capture_overlay);
  // A variant without data is accepted as a bare string or as a map from its name to null. Other
  // contents are refused, as the `{"LowMemory":1}` case below shows.
  EXPECT_EQ(read<LocalCaptureArgs>(R"([[],{"LowMemory":null},false,true])").queue_configuration,
            LocalCaptureQueueConfiguration::LowMemory);

  // In the array form an absent configuration is still written, as null; the one-element `["s"]`
  // is refused below for its length.
  auto spec = read<LocalCaptureSourceSpecRequest>(R"(["s",null])");
  EXPECT_EQ(spec.source, "s");
  EXPECT_FALSE(spec.configuration);
  auto camera = read<LocalCaptureSourceSpecRequest>(
      R"({"source":"c","configuration":{"Camera":{"resolution":[1280,720],"framerate":30}}})");
  // An ASSERT, not an EXPECT, because the next statement dereferences the optional; the null check
  // on `c` guards its use in the same way.
  ASSERT_TRUE(camera.configuration);
  auto* c = std::get_if<LocalCaptureSourceConfiguration::Camera>(&camera.configuration->value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->resolution, (std::pair<int32_t, int32_t>{1280, 720}));
  // In the object form an optional field may be left out, and that reads the same as an explicit
  // null.
  EXPECT_EQ(read<LocalCaptureSourceConfiguration>(R"({"Screen":{}})"),
            read<LocalCaptureSourceConfiguration>(R"({"Screen":{"region":null}})"));

  // `error` is a fragment to be found anywhere in the message, so the context that the reader puts
  // around it is not pinned.
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Wrong lengths are told apart: three elements name the struct and the 4 it expects, while five
  // are said to be too many. The second case leaves out both `sources` and
  // `preserve_original_cursor`, and the error looked for is the one about `sources`.
  const Case args_cases[] = {
      {R"({"sources":[],"queue_configuration":"Balanced","preserve_original_cursor":false})",
       "missing field `show_screen_capture_overlay`"},
      {R"({"queue_configuration":"Balanced","show_screen_capture_overlay":false})", "missing field `sources`"},
      {R"([[],"Medium",false,true])", "unknown variant `Medium`, expected one of `HighQuality`, `Balanced`, `LowMemory`"},
      {R"([[],{"LowMemory":1},false,true])", "invalid type: integer `1`, expected unit"},
      {R"([[],3,false,true])", "expected string or map"},
      {R"([[],"Balanced",1,true])", "invalid type: integer `1`, expected a boolean"},
      {R"([[],"Balanced",false])", "invalid length 3, expected struct LocalCaptureArgs with 4 elements"},
      {R"([[],"Balanced",false,true,1])", "invalid length 5, expected fewer elements in array"},
      {R"([[["s"]],"Balanced",false,true])", "invalid length 1, expected struct LocalCaptureSourceSpecRequest with 2 elements"},
      {R"([[{"source":"c","configuration":"Camera"}],"Balanced",false,true])", "expected struct variant"},
      {R"([[{"source":"c","configuration":{"Camera":{"resolution":[1280,720]}}}],"Balanced",false,true])",
       "missing field `framerate`"},
      {R"([[{"source":"c","configuration":{"Screen":{"region":{"x":0,"y":0,"width":800}}}}],"Balanced",false,true])",
       "missing field `height`"},
  };
  for (const auto& c : args_cases) {
    // Text that is wrongly accepted gives an empty string here; no fragment is found in it, so the
    // case fails rather than passing unnoticed.
    const std::string error = read_error<LocalCaptureArgs>(c.text);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave " << error;
  }
}

// The capture session's region record as the arguments carry it: the writer of IPC frames
// (fields in order), the JSON value's (keys sorted), the reader of either form, the log's.
TEST(LocalCaptureMessages, AScreenRegionInTheArguments) {
  // Declared as the enclosing configuration type, not as Screen, so that the outputs carry the
  // "Screen" tag. The four numbers differ, which exposes swapped fields, and the negative y shows
  // that the origin is signed.
  const LocalCaptureSourceConfiguration screen =
      LocalCaptureSourceConfiguration::Screen{tavmir_capture::capture::ScreenCaptureRegion{1, -2, 30, 40}};
  EXPECT_EQ(tavmir_serde::to_text(screen), R"({"Screen":{"region":{"x":1,"y":-2,"width":30,"height":40}}})");
  EXPECT_EQ(written(screen), R"({"Screen":{"region":{"height":40,"width":30,"x":1,"y":-2}}})");
  EXPECT_EQ(read<LocalCaptureSourceConfiguration>(R"({"Screen":{"region":[1,-2,30,40]}})"), screen);
  EXPECT_EQ(read<LocalCaptureSourceConfiguration>(tavmir_serde::to_text(screen)), screen);
  EXPECT_EQ(tavmir_serde::debug_string(screen),
            "Screen { region: Some(ScreenCaptureRegion { x: 1, y: -2, width: 30, height: 40 }) }");
}

TEST(LocalCaptureMessages, RecordingOptionsMediaUpdatesAndTheMainMessages) {
  // The extra `other` key beside `kind` is deliberate: unknown keys in the encoder object are
  // ignored.
  const std::string options_text =
      R"({"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{"screen":"m1"},)"
      R"("destination_paths":{"m1":"/tmp/a.mp4"},"destination_cursor_tracking_paths":{},)"
      R"("preferred_video_encoder":{"kind":"Hardware","other":1}})";
  auto options = read<LocalCaptureRecordingOptions>(options_text);
  // Paths are keyed by media id, not by source id: "screen" leads to "m1" in destination_ids, and
  // "m1" to the file.
  EXPECT_EQ(options.destination_paths.at("m1"), std::filesystem::path("/tmp/a.mp4"));
  EXPECT_EQ(options.preferred_video_encoder, tavmir_store::VideoEncoderKind::Hardware);
  EXPECT_EQ(read<LocalCaptureRecordingContext>(R"(["p","s","t"])"), options.context);

  // Both forms of the tuple variant; the encoder kind as an array of its name.
  LocalCaptureMainMessage start = LocalCaptureMainMessage::StartRecording{{"screen"}, options};
  // written() sorts the keys of the options, which does no harm to the round trip because the
  // reader matches object fields by name.
  EXPECT_EQ(read<LocalCaptureMainMessage>(written(start)), start);
  // Here the options are an array too: context, the three maps, then the encoder.
  auto legacy = read<LocalCaptureMainMessage>(
      R"({"StartRecording":[["screen"],[["p","s","t"],{},{},{},["HardwareLegacy"]]]})");
  EXPECT_EQ(std::get<LocalCaptureMainMessage::StartRecording>(legacy.value)._1.preferred_video_encoder,
            tavmir_store::VideoEncoderKind::HardwareLegacy);
  // A variant without data is written as a bare string, not as a map with null.
  EXPECT_EQ(written(LocalCaptureMainMessage{LocalCaptureMainMessage::StopRecording{}}), R"("StopRecording")");

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The last case refuses the encoder as a plain string, though `["Hardware"]` and
  // `{"kind":"Hardware"}` are both readable. Likewise an empty array does not pass for an empty
  // map in `destination_ids`, even though the options around it may be an array.
  const Case main_cases[] = {
      {R"({"StartRecording":[]})", "expected tuple variant LocalCaptureMainMessage::StartRecording"},
      {R"({"StartRecording":[[]]})", "invalid length 1, expected tuple variant LocalCaptureMainMessage::StartRecording with 2 elements"},
      {R"({"StartRecording":[[],[["p","s","t"],{},{},{},["Hardware"]],1]})", "expected fewer elements in array"},
      {R"("StartRecording")", "expected tuple variant"},
      {R"({"StopRecording":null,"PauseRecording":null})", "expected map with a single key"},
      {R"({"StartRecording":[[],{"context":["p","s","t"],"destination_ids":{},"destination_paths":{"m":1},)"
       R"("destination_cursor_tracking_paths":{},"preferred_video_encoder":{"kind":"Hardware"}}]})",
       "expected path string"},
      {R"({"StartRecording":[[],{"context":["p","s","t"],"destination_ids":[],"destination_paths":{},)"
       R"("destination_cursor_tracking_paths":{},"preferred_video_encoder":{"kind":"Hardware"}}]})",
       "invalid type: sequence, expected a map"},
      {R"({"StartRecording":[[],{"context":["p","s","t"],"destination_ids":{},"destination_paths":{},)"
       R"("destination_cursor_tracking_paths":{},"preferred_video_encoder":"Hardware"}]})",
       "expected internally tagged enum VideoEncoderKind"},
  };
  for (const auto& c : main_cases) {
    const std::string error = read_error<LocalCaptureMainMessage>(c.text);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave " << error;
  }

  // A media update written back with its two empty numbers and no failure as null.
  EXPECT_EQ(written(MediaUpdate{"s", "m", std::nullopt, std::nullopt, std::nullopt}),
            R"({"duration":null,"failure":null,"media_id":"m","offset":null,"source_id":"s"})");
  EXPECT_EQ(read<MediaUpdate>(R"({"source_id":"s","media_id":"m","failure":"the drive is full"})").failure,
            "the drive is full");
  // An integer in the text is accepted for a floating-point field; a string is not, as the next
  // check shows.
  EXPECT_EQ(read<MediaUpdate>(R"({"source_id":"s","media_id":"m","duration":12})").duration, 12.0);
  EXPECT_NE(read_error<MediaUpdate>(R"({"source_id":"s","media_id":"m","duration":"x"})").find("expected f64"),
            std::string::npos);
  EXPECT_NE(read_error<MediaUpdate>(R"({"source_id":"s"})").find("missing field `media_id`"), std::string::npos);
}

TEST(LocalCaptureMessages, ServiceMessagesStatusAndErrors) {
  // The checks after the round trip pick messages out by index (2, 3 and 4), so new cases belong
  // at the end.
  const LocalCaptureServiceMessage cases[] = {
      LocalCaptureServiceMessage::SourceReady{"s"},
      LocalCaptureServiceMessage::StatusUpdate{LocalCaptureStatus::Ready{}},
      LocalCaptureServiceMessage::StatusUpdate{LocalCaptureStatus::Recording{1.5}},
      LocalCaptureServiceMessage::ErrorPacket{std::nullopt, LocalCaptureError::Other{"boom"}},
      LocalCaptureServiceMessage::ErrorPacket{"s", LocalCaptureError::SourceNotFound{}},
      LocalCaptureServiceMessage::MediaUpdates{{"p", "s", "t"},
                                               {MediaUpdate{"a", "m", 0.25, std::nullopt, std::nullopt}}},
  };
  for (const auto& message : cases) EXPECT_EQ(read<LocalCaptureServiceMessage>(written(message)), message);
  EXPECT_EQ(written(cases[2]), R"({"StatusUpdate":{"status":{"Recording":{"time":1.5}}}})");
  EXPECT_EQ(written(cases[3]), R"({"ErrorPacket":{"error":{"Other":"boom"},"source":null}})");
  EXPECT_EQ(written(cases[4]), R"({"ErrorPacket":{"error":"SourceNotFound","source":"s"}})");

  // A time that is not finite is written as null, which the reader refuses.
  LocalCaptureServiceMessage bad = LocalCaptureServiceMessage::StatusUpdate{
      LocalCaptureStatus::Paused{std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(written(bad), R"({"StatusUpdate":{"status":{"Paused":{"time":null}}}})");
  // Only some refusal is required here, not its wording. Such a message can therefore be written
  // but not read back.
  EXPECT_NE(read_error<LocalCaptureServiceMessage>(written(bad)), "");

  // The log form keeps the decimal of a whole number: 10.0 prints as `10.0`, not `10`.
  EXPECT_EQ(tavmir_serde::debug_string(LocalCaptureStatus{LocalCaptureStatus::Recording{10.0}}),
            "Recording { time: 10.0 }");
  EXPECT_EQ(tavmir_serde::debug_string(LocalCaptureStatus{LocalCaptureStatus::Ready{}}), "Ready");
}

TEST(LocalCaptureMessages, PrintedFormsOfTheWorkersAndTheRequestKinds) {
  // The expected debug texts are built from this same error's long form, so they pin the kind's
  // name and the parentheses around the cause, not how the cause itself prints.
  tavmir::Error cause("disk full");
  EXPECT_EQ(rec::EncodeWorkerError(rec::EncodeWorkerError::Kind::FinalizationError, cause).debug_text(),
            "FinalizationError(" + cause.long_form() + ")");
  EXPECT_STREQ(rec::EncodeWorkerError(rec::EncodeWorkerError::Kind::FinalizationError, cause).what(),
               "Finalization error disk full");
  // Without a cause the text ends after the phrase, whereas the one above appends "disk full" to
  // it.
  EXPECT_STREQ(rec::EncodeWorkerError(rec::EncodeWorkerError::Kind::SkippedSample).what(), "Skipped sample");
  EXPECT_STREQ(rec::CursorEncodeWorkerError(rec::CursorEncodeWorkerError::Kind::SkippedEvent).what(), "Skipped event");
  EXPECT_EQ(rec::CursorEncodeWorkerError(rec::CursorEncodeWorkerError::Kind::UnexpectedTermination).debug_text(),
            "UnexpectedTermination");
  EXPECT_STREQ(rec::CursorEncodeWorkerError(rec::CursorEncodeWorkerError::Kind::WorkerCrashed).what(),
               "Worker crashed");
  // With no cause the kind's name stands alone, without empty parentheses.
  EXPECT_EQ(rec::debug_text(rec::WorkerResponse{rec::WorkerResponse::Kind::InitializationSuccess, std::nullopt}),
            "InitializationSuccess");
  EXPECT_EQ(rec::debug_text(rec::WorkerResponse{rec::WorkerResponse::Kind::FinalizationError, cause}),
            "FinalizationError(" + cause.long_form() + ")");

  // Must follow the enumerators' order from 0, since the loop casts the index to the kind: 0 has
  // to be PrepareSources and 8 ServiceMessage.
  const char* names[] = {"PrepareSources", "StartPreview", "StopPreview", "StartRecording", "StopRecording",
                         "PauseRecording", "ResumeRecording", "Restart", "ServiceMessage"};
  // The bound repeats the length of `names`; a kind added to the enum is not checked until both
  // are extended.
  for (int i = 0; i < 9; ++i) {
    auto kind = static_cast<LocalCaptureRequestKind>(i);
    EXPECT_EQ(written(kind), std::string("\"") + names[i] + "\"");
    EXPECT_EQ(tavmir_serde::debug_string(kind), names[i]);
  }
}

}  // namespace local_capture_messages_test
