// The eleven kinds and the request around them: hashes, affinities and labels, the texts of
// the typed views and of the run future, the kind table, the request's display text and its
// form on the worker channel, and the outcomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tasks/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_task/task.hpp"

namespace kinds_test {

using namespace tavmir::tasks;
using tavmir_task::TaskAffinity;
using tavmir_task::TaskError;
using tavmir_task::TaskOutcome;

// Gives the text of what `f` throws, or an empty string when it throws nothing, so an expected
// text also fails when no error comes. The error is taken from the exception being handled, so it
// has to be read inside the handler.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception&) {
    return tavmir::Error::from_current().short_form();
  }
  return "";
}

// Just the id is set; the other fields keep their defaults, which is enough for hashes and
// affinities.
tavmir_store::Project project(std::string id) {
  tavmir_store::Project p;
  p.id = std::move(id);
  return p;
}

TEST(TaskKinds, HashesDependOnKindAndArgumentsOnly) {
  // Each test that looks up kinds or payloads registers them itself, so it can run alone or in any
  // order. Registering again in the same process has to be harmless.
  register_kinds();
  // A fixed value and not a comparison of two runs: a change to the kind's name, to the plain form
  // of the arguments or to the way they are hashed shows up here.
  EXPECT_EQ(tavmir_task::hash<check_permissions::CheckPermissionsTask>({}),
            "cbf006d762eca517b9c735faec5a73dbff3fe0b8f9852e795b64a279a1644bb7");
  export_video::ExportVideoTaskArgs video{project("p"), "/out.mp4", {}};
  dev_export_render_timeline::DevExportRenderTimelineTaskArgs render{project("p"), "/out.mp4"};
  // Differs from `video` in the output path alone, so that one field must be enough to change the
  // hash.
  auto other = video;
  other.output_path = "/other.mp4";
  EXPECT_NE(tavmir_task::hash<export_video::ExportVideoTask>(video), tavmir_task::hash<export_video::ExportVideoTask>(other));
  // Same plain form under two kinds.
  compute_waveform::ComputeWaveformTaskArgs wave{"/a.wav"};
  // Both plain forms are {"path":"/a.wav"}, so the hashes can differ just by the kind that goes
  // into them.
  recover_media::RecoverMediaTaskArgs recover{"/a.wav"};
  EXPECT_NE(tavmir_task::hash<compute_waveform::ComputeWaveformTask>(wave),
            tavmir_task::hash<recover_media::RecoverMediaTask>(recover));
  // 64 hexadecimal digits, which is 256 bits.
  EXPECT_EQ(tavmir_task::hash<compute_waveform::ComputeWaveformTask>(wave).size(), 64u);
  (void)render;
  std::string bad = "/a";
  // 0xfe is not valid anywhere in UTF-8. The hash is taken over a JSON form, so such a path has no
  // hash and the call throws.
  bad.push_back(static_cast<char>(0xfe));
  EXPECT_NE(thrown([&] { tavmir_task::hash<compute_waveform::ComputeWaveformTask>({bad}); })
                .find("path contains invalid UTF-8 characters"),
            std::string::npos);
}

TEST(TaskKinds, AffinitiesAndLabels) {
  // Holds a backslash, quotes and a last byte that is not UTF-8. The label escapes the first two
  // and turns the byte into U+FFFD (EF BF BD). So a label can be made from a path that a hash
  // refuses.
  std::string odd = "C:\\media\\\"a\".wav";
  odd.push_back(static_cast<char>(0xff));
  const std::vector<std::pair<TaskAffinity, std::string>> cases = {
      {check_permissions::CheckPermissionsTask::affinity({}), R"({"check_permissions": "true"})"},
      {compute_thumbnail::ComputeThumbnailTask::affinity({odd, 1.0}),
       "{\"compute_thumbnail\": \"C:\\\\media\\\\\\\"a\\\".wav\xEF\xBF\xBD\"}"},
      {export_timeline::ExportTimelineTask::affinity({project("p1"), "/x"}),
       R"({"export_timeline": "true", "project": "p1"})"},
  };
  for (const auto& [affinity, debug] : cases) EXPECT_EQ(affinity.debug(), debug);
  // With a repeated key the last value stands. Two affinities are equal when all their pairs are,
  // so one extra pair makes them differ.
  EXPECT_EQ(TaskAffinity::from_pairs({{"k", "1"}, {"k", "2"}}), TaskAffinity::from_pairs({{"k", "2"}}));
  EXPECT_NE(TaskAffinity::from_pairs({{"k", "1"}}), TaskAffinity::from_pairs({{"k", "1"}, {"x", "1"}}));
}

TEST(TaskKinds, TypedViewsAndTheRunFutureSayWhatWentWrong) {
  register_kinds();
  // A result of the video export is read as another kind's result and then as its own; the first
  // must throw a text that names the expected task.
  auto video_result = tavmir_task::make_result(export_video::ExportVideoTaskResult{});
  EXPECT_EQ(thrown([&] { tavmir_task::downcast_result<check_permissions::CheckPermissionsTask>(video_result); }),
            "Executor returned a result of unexpected type for task check_permissions");
  EXPECT_NO_THROW(tavmir_task::downcast_result<export_video::ExportVideoTask>(video_result));
  auto video_update = tavmir_task::make_update(export_video::ExportVideoTaskUpdate{
      export_video::ExportVideoTaskUpdate::Progress{1, 2}});
  // The update's error names the C++ update type, where the result's error names the kind.
  EXPECT_EQ(thrown([&] { tavmir_task::downcast_update<transcribe_media::TranscribeMediaTask>(video_update); }),
            "update is not of type tavmir::tasks::transcribe_media::TranscribeMediaTask::Update");

  auto runtime = tavmir_async::Runtime::current_thread();
  // Starts a kind through the table, as a caller does that has just its name. The context is null
  // on purpose, and the lookup is used without a check, so pass registered names.
  auto outcome_of = [&](std::string_view kind, tavmir_task::TaskArgsPtr args) {
    auto request = std::make_shared<tavmir_task::TaskRequest>();
    request->kind = std::string(kind);
    request->args = std::move(args);
    return runtime.block_on(tavmir_task::find_task_kind(kind)->start(nullptr, request));
  };
  // The arguments belong to another kind, and that is what gets reported although the context is
  // null as well.
  EXPECT_EQ(outcome_of("check_permissions", tavmir_task::make_args(compute_waveform::ComputeWaveformTaskArgs{"/a"})),
            tavmir_task::err_outcome(TaskError::Other{"Invalid task arguments for task 'check_permissions'"}));
  // Here the arguments have the right type, so the start gets as far as the context and fails on
  // that.
  EXPECT_EQ(outcome_of("export_video", tavmir_task::make_args(export_video::ExportVideoTaskArgs{})),
            tavmir_task::err_outcome(TaskError::Other{"Invalid context type"}));
}

TEST(TaskKinds, TheKindTableFindsExactNamesInItsOrder) {
  register_kinds();
  const auto& kinds = tavmir_task::task_kinds();
  // Stops before the fixed positions 9 and 10 are read from a table that is too short.
  ASSERT_GE(kinds.size(), 11u);
  EXPECT_EQ(kinds[9].name, "transcribe_media");
  // The lookup returns the address of the table's own entry and not a copy, so pointers can be
  // compared.
  EXPECT_EQ(tavmir_task::find_task_kind("transcribe_media"), &kinds[9]);
  // A different first letter or a trailing space finds nothing: names are neither folded nor
  // trimmed.
  EXPECT_EQ(tavmir_task::find_task_kind("Transcribe_media"), nullptr);
  EXPECT_EQ(tavmir_task::find_task_kind("transcribe_media "), nullptr);
  EXPECT_EQ(kinds[10].flags, (std::array<std::uint8_t, 2>{1, 1}));
}

TEST(TaskRequests, DisplayWireFormAndReadingErrors) {
  register_kinds();
  tavmir_task::TaskRequest r;
  r.id = 3;
  r.kind = "compute_waveform";
  r.args = tavmir_task::make_args(compute_waveform::ComputeWaveformTaskArgs{"/a.wav"});
  r.hash = "h";
  r.priority = tavmir_task::TaskPriority::Background;
  r.max_concurrency = 2;
  // The display leaves out the arguments, the concurrency limit and the poisonous flag.
  EXPECT_EQ(tavmir_task::display(r), "[kind=compute_waveform, id=3, priority=Background, hash=h]");
  tavmir_task::TaskWorkerMainMessage message = tavmir_task::TaskWorkerMainMessage::TaskRequest{r};
  // Going through a JSON value sorts the keys, so "args" comes first and "type" follows "path".
  // The poisonous flag was not set above and is written as false.
  const std::string wire = tavmir_serde::value_to_text(tavmir_serde::to_json_value(message).get());
  EXPECT_EQ(wire,
            R"({"TaskRequest":{"args":{"path":"/a.wav","type":"ComputeWaveformTaskArgs"},"hash":"h","id":3,)"
            R"("kind":"compute_waveform","max_concurrency":2,"poisonous":false,"priority":"Background"}})");
  // Reads the message back and compares by display, which covers the kind, id, priority and hash.
  auto back = tavmir_serde::json_reader::from_str<tavmir_task::TaskWorkerMainMessage>(wire);
  EXPECT_EQ(tavmir_task::display(std::get<tavmir_task::TaskWorkerMainMessage::TaskRequest>(back.value).value),
            tavmir_task::display(r));

  // Each row spoils one thing in an otherwise complete request: a field left out, a negative
  // number for each of the two unsigned fields, and arguments without their type tag.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"id":1,"kind":"k","args":{"type":"CheckPermissionsTaskArgs"},"hash":"h","priority":"Low","poisonous":true})",
       "max_concurrency"},
      {R"({"id":-1,"kind":"k","args":{"type":"CheckPermissionsTaskArgs"},"hash":"h","priority":"Low","poisonous":true,"max_concurrency":1})",
       "u64"},
      {R"({"id":1,"kind":"k","args":{"type":"CheckPermissionsTaskArgs"},"hash":"h","priority":"Low","poisonous":true,"max_concurrency":-1})",
       "usize"},
      {R"({"id":1,"kind":"k","args":{"path":"/a"},"hash":"h","priority":"Low","poisonous":true,"max_concurrency":1})",
       "type"},
  };
  for (const auto& [json, named] : bad) {
    // Input that is accepted gives an empty text, in which no expected word is found, so a missing
    // error fails too. Just the telling word is compared, not the whole message.
    std::string text = thrown([&] { tavmir_serde::json_reader::from_str<tavmir_task::TaskRequest>(json); });
    EXPECT_NE(text.find(named), std::string::npos) << text;
  }
}

TEST(TaskRequests, ErrorsOutcomesAndPriorities) {
  register_kinds();  // the results' payload family
  // A variant without data is written as a bare string, one with data as an object with a single
  // key.
  const std::vector<std::pair<TaskOutcome, std::string>> outcomes = {
      {tavmir_task::err_outcome(TaskError::Cancelled{}), R"({"Err":"Cancelled"})"},
      {tavmir_task::err_outcome(TaskError::Other{"x"}), R"({"Err":{"Other":"x"}})"},
      {tavmir_task::ok_outcome(tavmir_task::make_result(request_permissions::RequestPermissionsTaskResult{true})),
       R"({"Ok":{"type":"RequestPermissionsTaskResult","granted":true}})"},
  };
  for (const auto& [outcome, text] : outcomes) {
    EXPECT_EQ(tavmir_serde::to_text(outcome), text);
    // Reads the text and writes it again. Equal text both ways shows that nothing is lost or
    // reordered.
    EXPECT_EQ(tavmir_serde::to_text(tavmir_serde::json_reader::from_str<TaskOutcome>(text)), text);
  }
  // An empty message still leaves the blank after "other", so texts can be split at that prefix.
  EXPECT_EQ(tavmir_task::to_string(TaskError::Other{""}), "other ");
  // The first argument is the one asked about: Critical comes before High, and Background does not
  // come before Low.
  EXPECT_TRUE(tavmir_task::more_urgent(tavmir_task::TaskPriority::Critical, tavmir_task::TaskPriority::High));
  EXPECT_FALSE(tavmir_task::more_urgent(tavmir_task::TaskPriority::Background, tavmir_task::TaskPriority::Low));
}

}  // namespace kinds_test
