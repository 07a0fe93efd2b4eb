// The payload records of the eleven task kinds on the wire: every record written into both
// sinks and in its plain form, the reading rules of the payload readers on each input (as one
// table of inputs and outcomes), the three families' names, the store records inside a
// payload, whole random projects through an export's arguments, and the path rule.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "arbitrary.hpp"
#include "tasks/payloads.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_task/task.hpp"

namespace payloads_test {

using namespace tavmir::tasks;
using tavmir_serde::DecodeError;
using tavmir_task::TaskArgsPtr;
using tavmir_task::TaskResultPtr;
using tavmir_task::TaskUpdatePtr;

// A small project, and its compact text and value text as the store writes them.
constexpr std::string_view kProject =
    R"({"id":"p","name":"P","scenes":{},"sources":{},"medias":{},)"
    R"("playback":{"time":0.0,"duration":0.0,"status":{"kind":"Paused"},"video_metadata":null},)"
    R"("render_target":{"template":null,"width":1920,"height":1080},"active_tool":{"kind":"Edit"},)"
    R"("active_scene":null,"active_edit_panel":null,"is_transcript_panel_active":null,"take_preview_dialog":null,)"
    R"("storage_status":{"kind":"Saved"},"timeline_selection":[],"timeline_range":null,)"
    R"("timeline_tool":{"kind":"Selection"},"recovery_dialog":null,"advices":{},"export_timeline_dialog":null,)"
    R"("export_recordings_dialog":null,"closing":false})";

// Parsed anew on each call, so a test may change its project without touching another's. Writing
// it back has to give kProject again, which the expected texts below rely on.
tavmir_store::Project project() { return tavmir_serde::json_reader::from_str<tavmir_store::Project>(kProject); }

// The same project after a trip through a JSON value, where object keys are sorted at every depth.
// It is computed and not spelled out, so the value rows test the payload around the project and
// not the store's writer.
std::string project_value_text() {
  return tavmir_serde::value_to_text(tavmir_serde::to_json_value(project()).get());
}

// `text` reads straight from the characters, in the order they stand, and its errors carry a line
// and a column. `value` parses into a JSON tree first, where keys are sorted and a repeated key
// has already been merged, and then reads the record from the tree.
enum class Input { value, text };

// The payload read from `json` as its tagged text, or the reader's error.
template <class P>
std::string read(std::string_view json, Input input = Input::value) {
  // The reader finds a record by its "type" name, so the names must be registered before the first
  // read. Doing it here lets any test call this helper alone.
  register_payloads();
  try {
    // Success and failure both come back as a string, so one table can list accepted and refused
    // input side by side. Writing the payload again shows which fields were really read.
    if (input == Input::text) return tavmir_serde::to_text(tavmir_serde::json_reader::from_str<P>(json));
    nlohmann::json v;
    // This takes the same two steps as a message from the worker: the text becomes a tree, then
    // the tree becomes a payload. The tree is moved, as nothing needs it afterwards.
    tavmir_serde::json_reader::parse_value(json, v);
    return tavmir_serde::to_text(tavmir_serde::from_value<P>(std::move(v)));
  } catch (const DecodeError& e) {
    // Decoding errors are the one kind turned into text. Another exception passes through and
    // fails the test, so it cannot pass for an expected message.
    return e.what();
  }
}

// Writes through the tree sink and prints the tree, so the result differs from to_text in key
// order even where the content is the same.
template <class P>
std::string value_text(const P& p) {
  return tavmir_serde::value_to_text(tavmir_serde::to_json_value(p).get());
}

// ---------------------------------------------------------------------------------------
// Writing

struct Written {
  std::string text;   // "type" first, then the record's keys in declaration order
  std::string value;  // inside a message: the keys sorted
  std::string plain;  // arguments: what the request hash is taken over
};

template <class P>
void expect_written(const P& p, const Written& w) {
  // The two sinks are separate code paths for the same record, so each is compared with its own
  // expected text.
  EXPECT_EQ(tavmir_serde::to_text(p), w.text);
  EXPECT_EQ(value_text(p), w.value);
  // Results and updates leave `plain` empty, since a request hash is taken over arguments; the
  // empty text skips the check.
  if (!w.plain.empty()) {
    EXPECT_EQ(tavmir_task::plain_text(*p), w.plain);
  }
  // Both forms read back to the same record.
  EXPECT_EQ(read<P>(w.text, Input::text), w.text);
  // The sorted form is expected to give the text form, so the reader must cope with fields that
  // stand before the tag and the writer must restore the declared order.
  EXPECT_EQ(read<P>(w.value), w.text);
}

TEST(PayloadWriters, EveryRecordInBothSinks) {
  register_payloads();
  // The texts written in order embed `pt`, the sorted ones embed `pv`. Mixing them up in a row
  // would fail on the nested project even with a correct payload.
  const std::string pt = std::string(kProject);
  const std::string pv = project_value_text();
  const tavmir_thumbnail::Thumbnail thumbnail{tavmir_thumbnail::ThumbnailFormat::Jpeg, {255, 216}, 2, 1};
  tavmir_store::Transcription transcription;
  // One segment with one token, "hi" from 0.5 to 1.0. These times are exact in binary, so the
  // expected digits do not hang on rounding.
  transcription.segments.push_back({{{"hi", 0.5, 1.0}}});
  using tavmir_store::VideoEncoderKind;

  // One row per kind of arguments. The permission request is the odd one: its value is an enum and
  // not a record, so its plain form is the bare string "Camera". Beside a tag it has to become a
  // key, "Camera":null.
  struct ArgsRow {
    TaskArgsPtr payload;
    Written w;
  } args[] = {
      {tavmir_task::make_args(export_video::ExportVideoTaskArgs{project(), "export.mp4", VideoEncoderKind::Hardware}),
       {R"({"type":"ExportVideoTaskArgs","project":)" + pt +
            R"(,"output_path":"export.mp4","preferred_video_encoder":{"kind":"Hardware"}})",
        R"({"output_path":"export.mp4","preferred_video_encoder":{"kind":"Hardware"},"project":)" + pv +
            R"(,"type":"ExportVideoTaskArgs"})",
        R"({"project":)" + pt + R"(,"output_path":"export.mp4","preferred_video_encoder":{"kind":"Hardware"}})"}},
      {tavmir_task::make_args(check_permissions::CheckPermissionsTaskArgs{}),
       {R"({"type":"CheckPermissionsTaskArgs"})", R"({"type":"CheckPermissionsTaskArgs"})", "{}"}},
      {tavmir_task::make_args(request_permissions::RequestPermissionsTaskArgs::Camera),
       {R"({"type":"RequestPermissionsTaskArgs","Camera":null})", R"({"Camera":null,"type":"RequestPermissionsTaskArgs"})",
        R"("Camera")"}},
      {tavmir_task::make_args(compute_waveform::ComputeWaveformTaskArgs{"a.wav"}),
       {R"({"type":"ComputeWaveformTaskArgs","path":"a.wav"})", R"({"path":"a.wav","type":"ComputeWaveformTaskArgs"})",
        R"({"path":"a.wav"})"}},
      {tavmir_task::make_args(compute_thumbnail::ComputeThumbnailTaskArgs{"clip.mp4", 1.5}),
       {R"({"type":"ComputeThumbnailTaskArgs","path":"clip.mp4","time":1.5})",
        R"({"path":"clip.mp4","time":1.5,"type":"ComputeThumbnailTaskArgs"})", R"({"path":"clip.mp4","time":1.5})"}},
      {tavmir_task::make_args(recover_media::RecoverMediaTaskArgs{"take.mp4"}),
       {R"({"type":"RecoverMediaTaskArgs","path":"take.mp4"})", R"({"path":"take.mp4","type":"RecoverMediaTaskArgs"})",
        R"({"path":"take.mp4"})"}},
      {tavmir_task::make_args(export_timeline::ExportTimelineTaskArgs{project(), "/out"}),
       {R"({"type":"ExportTimelineTaskArgs","project":)" + pt + R"(,"output_dir":"/out"})",
        R"({"output_dir":"/out","project":)" + pv + R"(,"type":"ExportTimelineTaskArgs"})",
        R"({"project":)" + pt + R"(,"output_dir":"/out"})"}},
      {tavmir_task::make_args(export_recordings::ExportRecordingsTaskArgs{project(), "/out", {true},
                                                                         VideoEncoderKind::HardwareLegacy}),
       {R"({"type":"ExportRecordingsTaskArgs","project":)" + pt +
            R"(,"output_dir":"/out","options":{"merge_audio_and_video":true},)"
            R"("preferred_video_encoder":{"kind":"HardwareLegacy"}})",
        R"({"options":{"merge_audio_and_video":true},"output_dir":"/out",)"
        R"("preferred_video_encoder":{"kind":"HardwareLegacy"},"project":)" +
            pv + R"(,"type":"ExportRecordingsTaskArgs"})",
        R"({"project":)" + pt +
            R"(,"output_dir":"/out","options":{"merge_audio_and_video":true},)"
            R"("preferred_video_encoder":{"kind":"HardwareLegacy"}})"}},
      {tavmir_task::make_args(source_thumbnail::SourceThumbnailTaskArgs{"screen:0"}),
       {R"({"type":"SourceThumbnailTaskArgs","source_id":"screen:0"})",
        R"({"source_id":"screen:0","type":"SourceThumbnailTaskArgs"})", R"({"source_id":"screen:0"})"}},
      {tavmir_task::make_args(transcribe_media::TranscribeMediaTaskArgs{"a.wav", "w.bin", "v.onnx"}),
       {R"({"type":"TranscribeMediaTaskArgs","media_path":"a.wav","whisper_model_path":"w.bin",)"
        R"("silero_vad_model_path":"v.onnx"})",
        R"({"media_path":"a.wav","silero_vad_model_path":"v.onnx","type":"TranscribeMediaTaskArgs",)"
        R"("whisper_model_path":"w.bin"})",
        R"({"media_path":"a.wav","whisper_model_path":"w.bin","silero_vad_model_path":"v.onnx"})"}},
      {tavmir_task::make_args(dev_export_render_timeline::DevExportRenderTimelineTaskArgs{project(), "timeline.json"}),
       {R"({"type":"DevExportRenderTimelineTaskArgs","project":)" + pt + R"(,"output_path":"timeline.json"})",
        R"({"output_path":"timeline.json","project":)" + pv + R"(,"type":"DevExportRenderTimelineTaskArgs"})",
        R"({"project":)" + pt + R"(,"output_path":"timeline.json"})"}},
  };
  // The trace names the payload type, because every row reports a failure from the same lines of
  // expect_written.
  for (const auto& row : args) {
    SCOPED_TRACE(row.payload->type_name());
    expect_written(row.payload, row.w);
  }

  // The third text is empty in every row here. Results without fields still write an object with
  // the tag, since the tag is what tells the reader which record to make.
  struct ResultRow {
    TaskResultPtr payload;
    Written w;
  } results[] = {
      {tavmir_task::make_result(export_video::ExportVideoTaskResult{}),
       {R"({"type":"ExportVideoTaskResult"})", R"({"type":"ExportVideoTaskResult"})", ""}},
      {tavmir_task::make_result(check_permissions::CheckPermissionsTaskResult{true, true, false, true}),
       {R"({"type":"CheckPermissionsTaskResult","camera":true,"microphone":true,"screen":false,"accessibility":true})",
        R"({"accessibility":true,"camera":true,"microphone":true,"screen":false,"type":"CheckPermissionsTaskResult"})",
        ""}},
      {tavmir_task::make_result(request_permissions::RequestPermissionsTaskResult{true}),
       {R"({"type":"RequestPermissionsTaskResult","granted":true})",
        R"({"granted":true,"type":"RequestPermissionsTaskResult"})", ""}},
      {tavmir_task::make_result(compute_waveform::ComputeWaveformTaskResult{{127, 127}}),
       {R"({"type":"ComputeWaveformTaskResult","waveform":[127,127]})",
        R"({"type":"ComputeWaveformTaskResult","waveform":[127,127]})", ""}},
      // The nested thumbnail has no "type" of its own.
      {tavmir_task::make_result(compute_thumbnail::ComputeThumbnailTaskResult{thumbnail}),
       {R"({"type":"ComputeThumbnailTaskResult","thumbnail":{"format":"Jpeg","bytes":[255,216],"width":2,"height":1}})",
        R"({"thumbnail":{"bytes":[255,216],"format":"Jpeg","height":1,"width":2},"type":"ComputeThumbnailTaskResult"})",
        ""}},
      {tavmir_task::make_result(recover_media::RecoverMediaTaskResult{12.5}),
       {R"({"type":"RecoverMediaTaskResult","duration":12.5})", R"({"duration":12.5,"type":"RecoverMediaTaskResult"})",
        ""}},
      {tavmir_task::make_result(export_timeline::ExportTimelineTaskResult{"/out"}),
       {R"({"type":"ExportTimelineTaskResult","export_dir":"/out"})",
        R"({"export_dir":"/out","type":"ExportTimelineTaskResult"})", ""}},
      {tavmir_task::make_result(export_recordings::ExportRecordingsTaskResult{"/out"}),
       {R"({"type":"ExportRecordingsTaskResult","export_dir":"/out"})",
        R"({"export_dir":"/out","type":"ExportRecordingsTaskResult"})", ""}},
      {tavmir_task::make_result(source_thumbnail::SourceThumbnailTaskResult{{0, 127, 255}}),
       {R"({"type":"SourceThumbnailTaskResult","data":[0,127,255]})",
        R"({"data":[0,127,255],"type":"SourceThumbnailTaskResult"})", ""}},
      {tavmir_task::make_result(transcribe_media::TranscribeMediaTaskResult{transcription}),
       {R"({"type":"TranscribeMediaTaskResult","transcription":{"segments":[{"tokens":[{"text":"hi","start":0.5,"end":1.0}]}]}})",
        R"({"transcription":{"segments":[{"tokens":[{"end":1.0,"start":0.5,"text":"hi"}]}]},"type":"TranscribeMediaTaskResult"})",
        ""}},
      {tavmir_task::make_result(dev_export_render_timeline::DevExportRenderTimelineTaskResult{}),
       {R"({"type":"DevExportRenderTimelineTaskResult"})", R"({"type":"DevExportRenderTimelineTaskResult"})", ""}},
  };
  for (const auto& row : results) {
    SCOPED_TRACE(row.payload->type_name());
    expect_written(row.payload, row.w);
  }

  // Six of the updates have no variants, so no value to write.
  struct UpdateRow {
    // The progress forms differ by kind: the video export has two named times, media recovery a
    // bare number, the others a record with a percentage. Whole numbers gain a fraction (60
    // becomes 60.0), and the shares used here, 0.25 and 0.5, are exact in binary.
    TaskUpdatePtr payload;
    Written w;
  } updates[] = {
      {tavmir_task::make_update(export_video::ExportVideoTaskUpdate{export_video::ExportVideoTaskUpdate::Progress{12.5, 60}}),
       {R"({"type":"ExportVideoTaskUpdate","Progress":{"time":12.5,"total_time":60.0}})",
        R"({"Progress":{"time":12.5,"total_time":60.0},"type":"ExportVideoTaskUpdate"})", ""}},
      {tavmir_task::make_update(recover_media::RecoverMediaTaskUpdate{recover_media::RecoverMediaTaskUpdate::Progress{0.5f}}),
       {R"({"type":"RecoverMediaTaskUpdate","Progress":0.5})", R"({"Progress":0.5,"type":"RecoverMediaTaskUpdate"})",
        ""}},
      {tavmir_task::make_update(
           export_timeline::ExportTimelineTaskUpdate{export_timeline::ExportTimelineTaskUpdate::Progress{0.25}}),
       {R"({"type":"ExportTimelineTaskUpdate","Progress":{"percentage":0.25}})",
        R"({"Progress":{"percentage":0.25},"type":"ExportTimelineTaskUpdate"})", ""}},
      {tavmir_task::make_update(
           export_recordings::ExportRecordingsTaskUpdate{export_recordings::ExportRecordingsTaskUpdate::Progress{1}}),
       {R"({"type":"ExportRecordingsTaskUpdate","Progress":{"percentage":1.0}})",
        R"({"Progress":{"percentage":1.0},"type":"ExportRecordingsTaskUpdate"})", ""}},
      {tavmir_task::make_update(
           transcribe_media::TranscribeMediaTaskUpdate{transcribe_media::TranscribeMediaTaskUpdate::Progress{0.5f}}),
       {R"({"type":"TranscribeMediaTaskUpdate","Progress":{"percentage":0.5}})",
        R"({"Progress":{"percentage":0.5},"type":"TranscribeMediaTaskUpdate"})", ""}},
      {tavmir_task::make_update(tavmir_task::VoidTaskUpdate{}),
       {R"({"type":"VoidTaskUpdate"})", R"({"type":"VoidTaskUpdate"})", ""}},
  };
  for (const auto& row : updates) {
    SCOPED_TRACE(row.payload->type_name());
    expect_written(row.payload, row.w);
  }
}

TEST(PayloadWriters, AFloat32KeepsItsValueThroughText) {
  register_payloads();
  // 0.1 has no exact binary form. As a 32 bit float it is about 0.100000001490116, so the text
  // must hold enough digits to find the same float again; values such as 0.5 would not show a
  // loss.
  const float share = 0.1f;
  const auto p = tavmir_task::make_update(
      transcribe_media::TranscribeMediaTaskUpdate{transcribe_media::TranscribeMediaTaskUpdate::Progress{share}});
  const auto back = tavmir_serde::json_reader::from_str<TaskUpdatePtr>(tavmir_serde::to_text(p));
  // The pointer read back knows just its family, so the typed view is asked for; it is null when
  // the payload is of another type, hence the check before use.
  const auto* typed = tavmir_task::payload_as<transcribe_media::TranscribeMediaTaskUpdate>(*back);
  ASSERT_NE(typed, nullptr);
  // Compared for equality and not within a tolerance, because the same bits have to come back.
  // Index 0 is the Progress variant.
  EXPECT_EQ(std::get<0>(typed->value).percentage, share);
}

TEST(PayloadWriters, APathThatIsNotUtf8FailsEveryPayloadWriter) {
  register_payloads();
  // A file name on POSIX is a string of bytes, so such a path can reach a payload. The escape ends
  // at the dot, which is no hexadecimal digit.
  const std::filesystem::path bad = std::string("/media/take\xff.mp4");
  // The eight kinds of arguments that hold a path. In the transcription row the bad path is the
  // last of three, so a writer that checked just the first one would be caught.
  const TaskArgsPtr args[] = {
      tavmir_task::make_args(compute_waveform::ComputeWaveformTaskArgs{bad}),
      tavmir_task::make_args(compute_thumbnail::ComputeThumbnailTaskArgs{bad, 0}),
      tavmir_task::make_args(recover_media::RecoverMediaTaskArgs{bad}),
      tavmir_task::make_args(transcribe_media::TranscribeMediaTaskArgs{"a.wav", "w.bin", bad}),
      tavmir_task::make_args(export_video::ExportVideoTaskArgs{project(), bad, {}}),
      tavmir_task::make_args(export_timeline::ExportTimelineTaskArgs{project(), bad}),
      tavmir_task::make_args(export_recordings::ExportRecordingsTaskArgs{project(), bad, {}, {}}),
      tavmir_task::make_args(dev_export_render_timeline::DevExportRenderTimelineTaskArgs{project(), bad}),
  };
  // The two kinds of results that hold a path. Their export folder goes through the same path rule
  // as the arguments.
  const TaskResultPtr results[] = {
      tavmir_task::make_result(export_timeline::ExportTimelineTaskResult{bad}),
      tavmir_task::make_result(export_recordings::ExportRecordingsTaskResult{bad}),
  };
  // Gives a marker when the write succeeds, so a writer that lets the path through shows up in the
  // comparison as "<written>" and not as an empty text.
  auto error_of = [](const std::function<void()>& write) {
    try {
      write();
      return std::string("<written>");
    } catch (const DecodeError& e) {
      return std::string(e.what());
    }
  };
  // The text has no line or column, because writing has no place in an input to point at.
  const std::string text = "path contains invalid UTF-8 characters";
  for (const auto& p : args) {
    SCOPED_TRACE(p->type_name());
    EXPECT_EQ(error_of([&] { tavmir_serde::to_text(p); }), text);
    EXPECT_EQ(error_of([&] { tavmir_serde::to_json_value(p); }), text);
    // The plain form feeds the request hash, so a request with such a path cannot be hashed
    // either. Results have no such check below.
    EXPECT_EQ(error_of([&] { tavmir_task::plain_text(*p); }), text);
  }
  for (const auto& p : results) {
    SCOPED_TRACE(p->type_name());
    EXPECT_EQ(error_of([&] { tavmir_serde::to_text(p); }), text);
    EXPECT_EQ(error_of([&] { tavmir_serde::to_json_value(p); }), text);
  }
}

// ---------------------------------------------------------------------------------------
// Reading

// The names of a family in byte order, as an unknown name's error lists them.
std::string family_list(const char* suffix, bool with_void = false) {
  std::string out = "expected one of ";
  // Kept in byte order by hand. A new kind goes to its sorted place, or each test that expects an
  // unknown name's error fails.
  const char* kinds[] = {"CheckPermissions", "ComputeThumbnail", "ComputeWaveform",  "DevExportRenderTimeline",
                         "ExportRecordings", "ExportTimeline",   "ExportVideo",      "RecoverMedia",
                         "RequestPermissions", "SourceThumbnail", "TranscribeMedia"};
  // The opening text ends with a blank and every name with a backquote, so the test on the last
  // character puts no comma before the first name and one before each later name: "expected one of
  // `CheckPermissionsTaskArgs`, `ComputeThumbnailTaskArgs`".
  for (const char* kind : kinds) out += std::string(out.back() == ' ' ? "" : ", ") + "`" + kind + "Task" + suffix + "`";
  // The update family has one name more than the others, and it sorts behind all the kinds because
  // "V" comes after "T".
  if (with_void) out += ", `VoidTaskUpdate`";
  return out;
}

// The outcome of accepted input is its tagged text in declared order, not the input itself, so a
// row also shows which keys were dropped and which numbers changed form.
struct ReadRow {
  std::string json;
  std::string outcome;  // the read payload's tagged text, or the error
};

template <class P>
void expect_reads(const std::vector<ReadRow>& rows, Input input = Input::value) {
  // The input is the trace of its row, since a table runs through one comparison and the line
  // number would not tell which row failed.
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(read<P>(row.json, input), row.outcome);
  }
}

TEST(PayloadReaders, Arguments) {
  const std::string pt = std::string(kProject);
  // The variants of an enum are listed as they are declared, unlike the names of a family, which
  // are listed in byte order.
  const std::string permissions = "expected one of `Screen`, `Camera`, `Microphone`, `Accessibility`";
  // These rows use the tree form. Sorting puts "path", "project" and "output_dir" before "type",
  // so the reader meets them before it knows the record and has to set them aside. That is also
  // why a variant may be given by its position here.
  expect_reads<TaskArgsPtr>({
      // Records without fields skip whatever stands beside the tag.
      {R"({"type":"CheckPermissionsTaskArgs"})", R"({"type":"CheckPermissionsTaskArgs"})"},
      {R"({"type":"CheckPermissionsTaskArgs","x":[1,{"y":null}]})", R"({"type":"CheckPermissionsTaskArgs"})"},
      // Keys in any order, before or after the tag; unknown keys skipped; integers as floats.
      {R"({"path":"a.wav","type":"ComputeWaveformTaskArgs"})", R"({"type":"ComputeWaveformTaskArgs","path":"a.wav"})"},
      {R"({"type":"ComputeWaveformTaskArgs","path":"a.wav","more":{"x":[]}})",
       R"({"type":"ComputeWaveformTaskArgs","path":"a.wav"})"},
      {R"({"type":"ComputeThumbnailTaskArgs","time":2,"path":"clip.mp4"})",
       R"({"type":"ComputeThumbnailTaskArgs","path":"clip.mp4","time":2.0})"},
      {R"({"type":"ExportTimelineTaskArgs","project":)" + pt + R"(,"output_dir":"/o","format":{"kind":"OtherXML"}})",
       R"({"type":"ExportTimelineTaskArgs","project":)" + pt + R"(,"output_dir":"/o"})"},
      // Every key is required: the first missing one in declaration order is named.
      {R"({"type":"ComputeWaveformTaskArgs"})", "missing field `path`"},
      {R"({"type":"ComputeThumbnailTaskArgs","path":"clip.mp4"})", "missing field `time`"},
      {R"({"type":"ExportVideoTaskArgs","project":)" + pt + R"(,"output_path":"e.mp4"})",
       "missing field `preferred_video_encoder`"},
      {R"({"type":"ExportVideoTaskArgs","output_path":"e.mp4"})", "missing field `project`"},
      {R"({"type":"ExportRecordingsTaskArgs","project":)" + pt +
           R"(,"output_dir":"/o","preferred_video_encoder":{"kind":"Hardware"}})",
       "missing field `options`"},
      {R"({"type":"TranscribeMediaTaskArgs","MEDIA_PATH":"a","whisper_model_path":"w","silero_vad_model_path":"v"})",
       "missing field `media_path`"},
      // An empty options record is complete; the encoder by name, or by position when set aside.
      {R"({"type":"ExportRecordingsTaskArgs","project":)" + pt +
           R"(,"output_dir":"/o","options":{},"preferred_video_encoder":{"kind":1}})",
       R"({"type":"ExportRecordingsTaskArgs","project":)" + pt +
           R"(,"output_dir":"/o","options":{"merge_audio_and_video":null},"preferred_video_encoder":{"kind":"HardwareLegacy"}})"},
      {R"({"type":"ExportVideoTaskArgs","project":)" + pt + R"(,"output_path":"e.mp4","preferred_video_encoder":{"kind":2}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"ExportVideoTaskArgs","project":)" + pt +
           R"(,"output_path":"e.mp4","preferred_video_encoder":{"kind":"Software"}})",
       "unknown variant `Software`, expected `Hardware` or `HardwareLegacy`"},
      // The payload readers' texts: a null is a "unit value".
      {R"({"type":"SourceThumbnailTaskArgs","source_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"SourceThumbnailTaskArgs","source_id":null})", "invalid type: unit value, expected a string"},
      {R"({"type":"RecoverMediaTaskArgs","path":1.5})", "invalid type: floating point `1.5`, expected path string"},
      // Permissions: one variant beside the tag, holding null.
      {R"({"type":"RequestPermissionsTaskArgs","Accessibility":null})",
       R"({"type":"RequestPermissionsTaskArgs","Accessibility":null})"},
      {R"({"type":"RequestPermissionsTaskArgs","Camera":true})", "invalid type: boolean `true`, expected unit"},
      {R"({"type":"RequestPermissionsTaskArgs","Accessibility":{}})", "invalid type: map, expected unit"},
      {R"({"type":"RequestPermissionsTaskArgs","camera":null})", "unknown variant `camera`, " + permissions},
      {R"({"type":"RequestPermissionsTaskArgs","Camera":null,"Screen":null})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"RequestPermissionsTaskArgs"})", "expected enum RequestPermissionsTaskArgs"},
      // Names: exact, and of this family only.
      {R"({"type":"computeWaveformTaskArgs","path":"a"})", "unknown variant `computeWaveformTaskArgs`, " + family_list("Args")},
      {R"({"type":"ExportVideoTaskResult"})", "unknown variant `ExportVideoTaskResult`, " + family_list("Args")},
      {R"({"path":"a"})", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected dyn TaskArgs"},
      {R"(["ComputeWaveformTaskArgs","a"])", "invalid type: sequence, expected dyn TaskArgs"},
      {R"("CheckPermissionsTaskArgs")", R"(invalid type: string "CheckPermissionsTaskArgs", expected dyn TaskArgs)"},
  });
  // A repeated key in a message: the parsed value keeps the last one.
  expect_reads<TaskArgsPtr>({{R"({"type":"ComputeWaveformTaskArgs","path":"a.wav","path":"b.wav"})",
                              R"({"type":"ComputeWaveformTaskArgs","path":"b.wav"})"}});
  // The same mistake read from text is refused, because both keys are still there. Column 61 is
  // the closing quote of the second "source_id": the first key ends at column 45, its value at 49,
  // and the second key runs from 51 to 61.
  expect_reads<TaskArgsPtr>({{R"({"type":"SourceThumbnailTaskArgs","source_id":"a","source_id":"b"})",
                              "duplicate field `source_id` at line 1 column 61"}},
                            Input::text);
}

TEST(PayloadReaders, Results) {
  // Two tables follow, the tree form and then the text form. Errors in the second end with a
  // place: in the repeated "duration", column 56 is the end of the second key, and for the absent
  // one, column 33 is the closing brace, the first point at which it is known to be absent.
  expect_reads<TaskResultPtr>({
      {R"({"type":"ExportVideoTaskResult","anything":1})", R"({"type":"ExportVideoTaskResult"})"},
      {R"({"type":"DevExportRenderTimelineTaskResult","x":{"y":[1]}})", R"({"type":"DevExportRenderTimelineTaskResult"})"},
      {R"({"accessibility":true,"camera":true,"microphone":false,"screen":true,"type":"CheckPermissionsTaskResult"})",
       R"({"type":"CheckPermissionsTaskResult","camera":true,"microphone":false,"screen":true,"accessibility":true})"},
      {R"({"type":"CheckPermissionsTaskResult","camera":true,"microphone":false,"screen":true})",
       "missing field `accessibility`"},
      {R"({"type":"CheckPermissionsTaskResult","microphone":false,"screen":true})", "missing field `camera`"},
      {R"({"type":"CheckPermissionsTaskResult","camera":1,"microphone":true,"screen":true,"accessibility":true})",
       "invalid type: integer `1`, expected a boolean"},
      // Byte lists: 0 to 255 each, any length; floats are refused as they are (plain decimal).
      {R"({"type":"ComputeWaveformTaskResult","waveform":[]})", R"({"type":"ComputeWaveformTaskResult","waveform":[]})"},
      {R"({"type":"ComputeWaveformTaskResult","waveform":[0,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"ComputeWaveformTaskResult","waveform":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"ComputeWaveformTaskResult","waveform":[1e20]})",
       "invalid type: floating point `100000000000000000000.0`, expected u8"},
      {R"({"type":"ComputeWaveformTaskResult","waveform":[null]})", "invalid type: unit value, expected u8"},
      {R"({"data":"AH//","type":"SourceThumbnailTaskResult"})", R"(invalid type: string "AH//", expected a sequence)"},
      {R"({"duration":1,"type":"RecoverMediaTaskResult"})", R"({"type":"RecoverMediaTaskResult","duration":1.0})"},
      // The thumbnail: its format by name, or in a message (set aside) by position too; keys
      // beside its four, "type" among them, are skipped.
      {R"({"thumbnail":{"format":0,"bytes":[255],"width":2,"height":1,"type":"x"},"type":"ComputeThumbnailTaskResult"})",
       R"({"type":"ComputeThumbnailTaskResult","thumbnail":{"format":"Jpeg","bytes":[255],"width":2,"height":1}})"},
      {R"({"thumbnail":{"format":1,"bytes":[],"width":2,"height":1},"type":"ComputeThumbnailTaskResult"})",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {R"({"thumbnail":{"format":"Png","bytes":[],"width":2,"height":1},"type":"ComputeThumbnailTaskResult"})",
       "unknown variant `Png`, expected `Jpeg`"},
      {R"({"thumbnail":{"format":"Jpeg","bytes":[],"width":-1,"height":1},"type":"ComputeThumbnailTaskResult"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"thumbnail":["Jpeg",[1],2,1],"type":"ComputeThumbnailTaskResult"})",
       R"({"type":"ComputeThumbnailTaskResult","thumbnail":{"format":"Jpeg","bytes":[1],"width":2,"height":1}})"},
      {R"({"transcription":{"segments":{}},"type":"TranscribeMediaTaskResult"})",
       "invalid type: map, expected a sequence"},
      {R"({"type":"ExportVideoTaskArgs"})", "unknown variant `ExportVideoTaskArgs`, " + family_list("Result")},
      {R"({"type":true})", "invalid type: boolean `true`, expected dyn TaskResult"},
  });
  // Read back from a cache file: "type" first, repeated keys refused, every error placed.
  expect_reads<TaskResultPtr>(
      {
          {R"({"type":"RecoverMediaTaskResult","duration":1,"duration":2})",
           "duplicate field `duration` at line 1 column 56"},
          {R"({"type":"RecoverMediaTaskResult"})", "missing field `duration` at line 1 column 33"},
          {"{\"type\":\"ComputeWaveformTaskResult\",\n\"waveform\":[0,256]}", "invalid value: integer `256`, expected u8 at line 2 column 17"},
          {R"({"type":"ComputeThumbnailTaskResult","thumbnail":{"format":0,"bytes":[],"width":2,"height":1}})",
           "expected value at line 1 column 60"},
          {R"({"type":"Nothing"})", "unknown variant `Nothing`, " + family_list("Result") + " at line 1 column 18"},
          {R"({"type":"RecoverMediaTaskResult","duration":1})", R"({"type":"RecoverMediaTaskResult","duration":1.0})"},
      },
      Input::text);
}

TEST(PayloadReaders, Updates) {
  // The ending of the error for an enum without variants, where a list of the expected names would
  // otherwise stand.
  const std::string none = ", there are no variants";
  // A record variant may be given as a list in declared order, so [1.0,2.0] is time and then
  // total_time. Too few and too many elements have different messages. Recovery's progress is a
  // bare number, so for it the record form is the one refused. Beside the tag exactly one key may
  // stand, as it names the variant.
  expect_reads<TaskUpdatePtr>({
      {R"({"type":"ExportVideoTaskUpdate","Progress":[1.0,2.0]})",
       R"({"type":"ExportVideoTaskUpdate","Progress":{"time":1.0,"total_time":2.0}})"},
      {R"({"type":"ExportVideoTaskUpdate","Progress":[1.0]})",
       "invalid length 1, expected struct variant ExportVideoTaskUpdate::Progress with 2 elements"},
      {R"({"type":"ExportVideoTaskUpdate","Progress":{"time":5.0}})", "missing field `total_time`"},
      {R"({"type":"ExportVideoTaskUpdate","Progress":{"time":1.0,"total_time":2.0},"x":1})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"ExportVideoTaskUpdate"})", "expected enum ExportVideoTaskUpdate"},
      {R"({"type":"ExportVideoTaskUpdate","Done":null})", "unknown variant `Done`, expected `Progress`"},
      {R"({"type":"ExportRecordingsTaskUpdate","Progress":{"percentage":1}})",
       R"({"type":"ExportRecordingsTaskUpdate","Progress":{"percentage":1.0}})"},
      {R"({"type":"ExportTimelineTaskUpdate","Progress":[0.5]})",
       R"({"type":"ExportTimelineTaskUpdate","Progress":{"percentage":0.5}})"},
      {R"({"type":"ExportTimelineTaskUpdate","Progress":[0.5,0.6]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"TranscribeMediaTaskUpdate","Progress":{"percentage":0.5}})",
       R"({"type":"TranscribeMediaTaskUpdate","Progress":{"percentage":0.5}})"},
      {R"({"type":"TranscribeMediaTaskUpdate","Progress":0.5})", "invalid type: floating point `0.5`, expected struct variant"},
      {R"({"type":"RecoverMediaTaskUpdate","Progress":1})", R"({"type":"RecoverMediaTaskUpdate","Progress":1.0})"},
      {R"({"type":"RecoverMediaTaskUpdate","Progress":"0.5"})", R"(invalid type: string "0.5", expected f32)"},
      {R"({"type":"RecoverMediaTaskUpdate","Progress":{"percentage":0.5}})", "invalid type: map, expected f32"},
      // The six updates without variants never read.
      {R"({"type":"CheckPermissionsTaskUpdate","Anything":null})", "unknown variant `Anything`" + none},
      {R"({"type":"RequestPermissionsTaskUpdate","Progress":{}})", "unknown variant `Progress`" + none},
      {R"({"type":"ComputeWaveformTaskUpdate","Progress":{}})", "unknown variant `Progress`" + none},
      {R"({"type":"ComputeThumbnailTaskUpdate","Progress":{}})", "unknown variant `Progress`" + none},
      {R"({"type":"SourceThumbnailTaskUpdate","Progress":{}})", "unknown variant `Progress`" + none},
      {R"({"type":"DevExportRenderTimelineTaskUpdate","Progress":{}})", "unknown variant `Progress`" + none},
      {R"({"type":"VoidTaskUpdate","x":1})", R"({"type":"VoidTaskUpdate"})"},
      {R"({"type":"exportVideoTaskUpdate"})", "unknown variant `exportVideoTaskUpdate`, " + family_list("Update", true)},
      {"[]", "invalid type: sequence, expected dyn TaskUpdate"},
  });
}

TEST(PayloadReaders, EachFamilyHoldsItsOwnNames) {
  register_payloads();
  // The numbers also show that registering twice adds nothing, since other tests in the same
  // process may have registered the payloads before this one.
  EXPECT_EQ(tavmir_task::registered_names(tavmir_task::PayloadFamily::args).size(), 11u);
  EXPECT_EQ(tavmir_task::registered_names(tavmir_task::PayloadFamily::result).size(), 11u);
  const auto& updates = tavmir_task::registered_names(tavmir_task::PayloadFamily::update);
  // Eleven kinds and VoidTaskUpdate. The check stops the test on a wrong size, before the first
  // and the last name are read.
  ASSERT_EQ(updates.size(), 12u);
  // First and last in byte order, the order in which an unknown name's error lists the family.
  EXPECT_EQ(updates.front(), "CheckPermissionsTaskUpdate");
  EXPECT_EQ(updates.back(), "VoidTaskUpdate");
}

// ---------------------------------------------------------------------------------------
// The store records inside a payload

TEST(PayloadReaders, TheProjectInsideTheArguments) {
  // The text is left open after "project":, so each row adds a project and the closing brace.
  const std::string head = R"({"type":"ExportTimelineTaskArgs","output_dir":"/o","project":)";
  // Puts one bad value into an otherwise good project, so the error can come from that key alone.
  // The size row uses 2147483648, one more than the largest 32 bit signed integer, and the
  // playback row gives three elements where the record has four.
  auto with = [](const char* key, std::string_view value) {
    // Parsed again for each row, so a value replaced in one row is whole again in the next.
    nlohmann::json p = nlohmann::json::parse(kProject);
    p[key] = nlohmann::json::parse(value);
    return p.dump();
  };
  // A failure deep in the project fails the whole arguments with the nested reader's text.
  expect_reads<TaskArgsPtr>({
      {head + with("storage_status", "null") + "}", "invalid type: unit value, expected internally tagged enum ProjectStorageStatus"},
      {head + with("active_tool", R"({"kind":"edit"})") + "}", "unknown variant `edit`, expected one of `Script`, `Record`, `Edit`"},
      {head + with("active_tool", R"({"kind":3})") + "}", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {head + with("render_target", R"({"width":2147483648,"height":1})") + "}",
       "invalid value: integer `2147483648`, expected i32"},
      {head + with("scenes", "[]") + "}", "invalid type: sequence, expected a map"},
      {head + with("playback", R"([0,0,{"kind":"End"}])") + "}", "invalid length 3, expected struct Playback with 4 elements"},
      {head + R"("P"})", R"(invalid type: string "P", expected struct Project)"},
  });
  // Read back from text, "type" first, the project's own duplicates are refused too.
  expect_reads<TaskArgsPtr>({{R"({"type":"ExportTimelineTaskArgs","output_dir":"/o","project":{"id":"a","id":"b"}})",
                              "duplicate field `id` at line 1 column 75"}},
                            Input::text);
}

TEST(PayloadReaders, RandomProjectsThroughExportArguments) {
  register_payloads();
  // The seeds are fixed, so a failure comes back on the next run, and the seed in the message
  // tells which project to build again.
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    arbitrary::Gen g(seed);
    // The even seeds, four of the eight, turn the generator's `wide` setting on, so both settings
    // are covered with the same checks.
    g.wide = seed % 2 == 0;
    const auto args = tavmir_task::make_args(export_video::ExportVideoTaskArgs{
        arbitrary::make<tavmir_store::Project>(g), "/videos/out.mp4", tavmir_store::VideoEncoderKind::HardwareLegacy});
    // A view into `args`, not a copy: it is what both ways back are compared with, and it stays
    // valid while `args` lives.
    const auto& sent = *tavmir_task::payload_as<export_video::ExportVideoTaskArgs>(*args);

    // As a worker message (every entry set aside before the tag) and as a cache file.
    nlohmann::json message;
    // The first way goes through the tree, as between the processes. The second, below, goes
    // through text. They use different sinks and readers, so one can break without the other.
    tavmir_serde::to_value(args, message);
    const auto from_message = tavmir_serde::from_value<TaskArgsPtr>(std::move(message));
    const auto from_text = tavmir_serde::json_reader::from_str<TaskArgsPtr>(tavmir_serde::to_text(args));
    // The raw pointers are borrowed from the two owners above, which outlive the loop.
    for (const auto* back : {from_message.get(), from_text.get()}) {
      const auto* typed = tavmir_task::payload_as<export_video::ExportVideoTaskArgs>(*back);
      ASSERT_NE(typed, nullptr);
      // Compares the project as a whole, so a field that is dropped by the writer or by the reader
      // shows up even though no row here names it.
      EXPECT_EQ(typed->project, sent.project) << "seed " << seed;
      EXPECT_EQ(typed->output_path, sent.output_path);
      EXPECT_EQ(typed->preferred_video_encoder, sent.preferred_video_encoder);
    }
  }
}

TEST(PayloadWriters, ThePlainFormOfEqualArgumentsIsOneText) {
  // The same scenes and medias, filled in opposite orders.
  tavmir_store::Project forward = project();
  // Two separate projects from the same text, so before the loops they are equal in every field.
  tavmir_store::Project backward = project();
  // Neither this order nor its reverse (c, a, b) is sorted, so a writer that kept the order of
  // insertion would give two different texts, and both would differ from the expected one.
  const char* ids[] = {"b", "a", "c"};
  for (const char* id : ids) {
    forward.scenes[id].id = id;
    forward.medias[id].id = id;
  }
  // Walks the ids backward and also fills the medias before the scenes. The ids match their keys
  // again, so the two projects hold equal content and differ just in how they were filled.
  for (auto it = std::rbegin(ids); it != std::rend(ids); ++it) {
    backward.medias[*it].id = *it;
    backward.scenes[*it].id = *it;
  }
  const auto a = tavmir_task::make_args(export_timeline::ExportTimelineTaskArgs{forward, "/o"});
  const auto b = tavmir_task::make_args(export_timeline::ExportTimelineTaskArgs{backward, "/o"});
  // The request hash is taken over this text. If equal arguments could give two texts, the same
  // request would get two hashes.
  EXPECT_EQ(tavmir_task::plain_text(*a), tavmir_task::plain_text(*b));
  // Equality alone would also hold for two texts in the same wrong order, so the start is fixed as
  // well: "a" is the first scene although it was inserted second. The text begins with the
  // project, which shows that the plain form has no "type" tag.
  EXPECT_EQ(tavmir_task::plain_text(*a).rfind(R"({"project":{"id":"p","name":"P","scenes":{"a":)", 0), 0u);
}

}  // namespace payloads_test
