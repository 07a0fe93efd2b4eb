// The tagged form of payloads and the families' registries, on the sample records: every
// shape written into both sinks and read back from each input, the registry's names and
// its refusals, and the rules of the entries beside the tag that the program's records
// cannot show (a variant after the tag in a JSON value, a buffered tree as input).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sample_payloads.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_task/task.hpp"

namespace payload_test {

using namespace tavmir_task_tests;
using tavmir_serde::DecodeError;
using tavmir_task::PayloadFamily;
using tavmir_task::TaskArgsPtr;
using tavmir_task::TaskResultPtr;
using tavmir_task::TaskUpdatePtr;

enum class Input { text, value, content };

// The payload read from `json`, as its debug form, or the reader's error (with its position,
// unless `positions` is false).
template <class P>
std::string read(Input input, std::string_view json, bool positions = true) {
  samples::add();
  try {
    P p;
    switch (input) {
      case Input::text:
        p = tavmir_serde::json_reader::from_str<P>(json);
        break;
      case Input::value: {
        nlohmann::json v;
        tavmir_serde::json_reader::parse_value(json, v);
        p = tavmir_serde::from_value<P>(std::move(v));
        break;
      }
      case Input::content:
        p = tavmir_serde::from_content<P>(tavmir_serde::json_reader::parse_content(json));
        break;
    }
    return tavmir_serde::debug_string(p);
  } catch (const DecodeError& e) {
    return positions ? e.what() : std::string(e.message());
  }
}

template <class P>
std::string message(Input input, std::string_view json) {
  return read<P>(input, json, false);
}

template <class P>
std::string value_text(const P& p) {
  return tavmir_serde::value_to_text(tavmir_serde::to_json_value(p).get());
}

struct Shape {
  const char* what;
  std::string text;   // written as text: "type" first
  std::string value;  // written into a JSON value: keys sorted
  std::string plain;
  std::string debug;
};

TEST(TaggedForm, EveryShapeWrittenAndReadBack) {
  samples::add();
  const TaskArgsPtr args[] = {
      tavmir_task::make_args(SampleArgs{"a.wav", 1.5}),
      tavmir_task::make_args(NoFieldsArgs{}),
      tavmir_task::make_args(PickArgs::Camera),
  };
  const TaskUpdatePtr updates[] = {
      tavmir_task::make_update(SampleUpdate{SampleUpdate::Progress{1, 2}}),
      tavmir_task::make_update(ShareUpdate{ShareUpdate::Progress{0.25f}}),
      tavmir_task::make_update(tavmir_task::VoidTaskUpdate{}),
  };
  const Shape shapes[] = {
      {"record", R"({"type":"SampleArgs","path":"a.wav","time":1.5})", R"({"path":"a.wav","time":1.5,"type":"SampleArgs"})",
       R"({"path":"a.wav","time":1.5})", R"(SampleArgs { path: "a.wav", time: 1.5 })"},
      {"no fields", R"({"type":"NoFieldsArgs"})", R"({"type":"NoFieldsArgs"})", "{}", "NoFieldsArgs"},
      {"unit variant", R"({"type":"PickArgs","Camera":null})", R"({"Camera":null,"type":"PickArgs"})", R"("Camera")",
       "Camera"},
      {"struct variant", R"({"type":"SampleUpdate","Progress":{"done":1.0,"total":2.0}})",
       R"({"Progress":{"done":1.0,"total":2.0},"type":"SampleUpdate"})", R"({"Progress":{"done":1.0,"total":2.0}})",
       "Progress { done: 1.0, total: 2.0 }"},
      {"newtype variant", R"({"type":"ShareUpdate","Progress":0.25})", R"({"Progress":0.25,"type":"ShareUpdate"})",
       R"({"Progress":0.25})", "Progress(0.25)"},
      {"the framework's update", R"({"type":"VoidTaskUpdate"})", R"({"type":"VoidTaskUpdate"})", "{}", "VoidTaskUpdate"},
  };
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    const Shape& s = shapes[i];
    SCOPED_TRACE(s.what);
    if (i < std::size(args)) {
      const TaskArgsPtr& p = args[i];
      EXPECT_EQ(tavmir_serde::to_text(p), s.text);
      EXPECT_EQ(value_text(p), s.value);
      EXPECT_EQ(tavmir_task::plain_text(*p), s.plain);
      for (Input in : {Input::text, Input::value, Input::content}) {
        EXPECT_EQ(read<TaskArgsPtr>(in, s.text), s.debug);
        EXPECT_EQ(read<TaskArgsPtr>(in, s.value), s.debug);
      }
    } else {
      const TaskUpdatePtr& p = updates[i - std::size(args)];
      EXPECT_EQ(tavmir_serde::to_text(p), s.text);
      EXPECT_EQ(value_text(p), s.value);
      EXPECT_EQ(tavmir_task::plain_text(*p), s.plain);
      for (Input in : {Input::text, Input::value, Input::content}) {
        EXPECT_EQ(read<TaskUpdatePtr>(in, s.text), s.debug);
        EXPECT_EQ(read<TaskUpdatePtr>(in, s.value), s.debug);
      }
    }
  }
  // The typed view of a handle.
  const auto* typed = tavmir_task::payload_as<SampleArgs>(*args[0]);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->path, "a.wav");
  EXPECT_EQ(tavmir_task::payload_as<NoFieldsArgs>(*args[0]), nullptr);
  EXPECT_EQ(args[0]->type_name(), "SampleArgs");
  EXPECT_EQ(tavmir_serde::debug_string(TaskArgsPtr{}), "None");
}

TEST(TaggedForm, AJsonValuePayloadInsideAnotherValue) {
  samples::add();
  // A handle is a member like any other: the framework's messages hold one.
  const std::map<std::string, TaskResultPtr> message{{"result", tavmir_task::make_result(SampleResult{{0, 127, 255}})}};
  EXPECT_EQ(value_text(message), R"({"result":{"bytes":[0,127,255],"type":"SampleResult"}})");
  const auto back = tavmir_serde::json_reader::from_str<std::map<std::string, TaskResultPtr>>(
      R"({"result":{"bytes":[0,127,255],"type":"SampleResult"}})");
  EXPECT_EQ(tavmir_task::payload_as<SampleResult>(*back.at("result"))->bytes, (std::vector<std::uint8_t>{0, 127, 255}));
}

TEST(Registry, NamesInByteOrderAndTheirRefusals) {
  samples::add();
  EXPECT_EQ(tavmir_task::registered_names(PayloadFamily::args),
            (std::vector<std::string>{"NoFieldsArgs", "PickArgs", "SampleArgs", "TwiceArgs", "TwiceArgs"}));
  EXPECT_EQ(tavmir_task::registered_names(PayloadFamily::update),
            (std::vector<std::string>{"LateUpdate", "SampleUpdate", "ShareUpdate", "SilentUpdate", "VoidTaskUpdate"}));
  const std::string args_list =
      "expected one of `NoFieldsArgs`, `PickArgs`, `SampleArgs`, `TwiceArgs`, `TwiceArgs`";
  struct Row {
    std::string json;
    std::string error;  // from a JSON value
  } rows[] = {
      {R"({"type":"TwiceArgs"})", R"(non-unique tag of dyn TaskArgs: "TwiceArgs")"},
      {R"({"type":"sampleArgs","path":"a","time":1})", "unknown variant `sampleArgs`, " + args_list},
      {R"({"type":"SampleResult"})", "unknown variant `SampleResult`, " + args_list},
      {R"({"type":"VoidTaskUpdate"})", "unknown variant `VoidTaskUpdate`, " + args_list},
      {R"({"path":"a","time":1})", "missing field `type`"},
      {R"({"type":7})", "invalid type: integer `7`, expected dyn TaskArgs"},
      {R"({"type":null})", "invalid type: unit value, expected dyn TaskArgs"},
      {R"(["SampleArgs"])", "invalid type: sequence, expected dyn TaskArgs"},
      {R"("SampleArgs")", R"(invalid type: string "SampleArgs", expected dyn TaskArgs)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(read<TaskArgsPtr>(Input::value, row.json), row.error);
    EXPECT_EQ(read<TaskArgsPtr>(Input::content, row.json), row.error);
  }
  // From text the error says where.
  EXPECT_EQ(read<TaskArgsPtr>(Input::text, R"({"type":"TwiceArgs"})"),
            R"(non-unique tag of dyn TaskArgs: "TwiceArgs" at line 1 column 20)");
  EXPECT_EQ(read<TaskArgsPtr>(Input::text, R"({"path":"a"})"), "missing field `type` at line 1 column 12");
  EXPECT_EQ(read<TaskArgsPtr>(Input::text, "[1]"), "invalid type: sequence, expected dyn TaskArgs at line 1 column 0");
}

TEST(Registry, FixedAfterTheFirstRead) {
  samples::add();
  tavmir_task::registered_names(PayloadFamily::result);
  const tavmir_task::PayloadType* late[] = {&tavmir_task::payload_type<tavmir_task::TaskResult, NoFieldsArgs>()};
  EXPECT_THROW(tavmir_task::add_payload_types(late), tavmir::FatalStop);
  EXPECT_EQ(tavmir_task::registered_names(PayloadFamily::result), (std::vector<std::string>{"OtherResult", "SampleResult"}));
}

TEST(EntriesBesideTheTag, AVariantThatFollowsTheTag) {
  // "zeta" sorts after "type": in a JSON value it stands after the tag and is read from
  // there, and an entry left over fails the read once the variant is read.
  const std::string one = R"({"type":"LateUpdate","zeta":null})";
  const std::string two = R"({"type":"LateUpdate","zeta":null,"zz":1})";
  EXPECT_EQ(read<TaskUpdatePtr>(Input::value, one), "Zeta");
  EXPECT_EQ(read<TaskUpdatePtr>(Input::value, two), "invalid length 3, expected fewer elements in map");
  EXPECT_EQ(read<TaskUpdatePtr>(Input::content, two), "invalid length 3, expected 2 elements in map");
  EXPECT_EQ(read<TaskUpdatePtr>(Input::text, two), "trailing comma at line 1 column 33");
  EXPECT_EQ(read<TaskUpdatePtr>(Input::value, R"({"type":"LateUpdate","zz":1})"),
            "unknown variant `zz`, expected `zeta`");
  // The tag alone, and a variant given a value where it takes none.
  for (Input in : {Input::value, Input::content}) {
    EXPECT_EQ(read<TaskUpdatePtr>(in, R"({"type":"LateUpdate"})"), "expected enum LateUpdate");
    EXPECT_EQ(read<TaskUpdatePtr>(in, R"({"type":"LateUpdate","zeta":true})"),
              "invalid type: boolean `true`, expected unit");
  }
  EXPECT_EQ(read<TaskUpdatePtr>(Input::text, R"({"type":"LateUpdate"})"), "expected enum LateUpdate at line 1 column 21");
  EXPECT_EQ(read<TaskUpdatePtr>(Input::text, R"({"type":"SilentUpdate","Progress":{}})"),
            "unknown variant `Progress`, there are no variants at line 1 column 33");
}

TEST(EntriesBesideTheTag, AStructVariantsBodyInEitherForm) {
  // Set aside before the tag (as in every JSON value) the body may be an array; a number is
  // refused as a struct variant's body, and a variant holding a number takes any number.
  for (Input in : {Input::text, Input::value, Input::content}) {
    EXPECT_EQ(message<TaskUpdatePtr>(in, R"({"Progress":[1,2],"type":"SampleUpdate"})"), "Progress { done: 1.0, total: 2.0 }");
    EXPECT_EQ(message<TaskUpdatePtr>(in, R"({"Progress":[1],"type":"SampleUpdate"})"),
              "invalid length 1, expected struct variant SampleUpdate::Progress with 2 elements");
    EXPECT_EQ(message<TaskUpdatePtr>(in, R"({"Progress":0.5,"type":"SampleUpdate"})"),
              "invalid type: floating point `0.5`, expected struct variant");
    EXPECT_EQ(message<TaskUpdatePtr>(in, R"({"Progress":1,"type":"ShareUpdate"})"), "Progress(1.0)");
    EXPECT_EQ(message<TaskUpdatePtr>(in, R"({"Progress":{},"Other":1,"type":"ShareUpdate"})"),
              "invalid value: map, expected map with a single key");
  }
}

TEST(Writers, APathThatIsNotUtf8FailsEveryPayloadWriter) {
  samples::add();
  const TaskArgsPtr p = tavmir_task::make_args(SampleArgs{std::string("clip\xff.mp4"), 0});
  const std::string text = "path contains invalid UTF-8 characters";
  auto error_of = [&](auto&& write) {
    try {
      write();
      return std::string("<written>");
    } catch (const DecodeError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(error_of([&] { tavmir_serde::to_text(p); }), text);
  EXPECT_EQ(error_of([&] { tavmir_serde::to_json_value(p); }), text);
  EXPECT_EQ(error_of([&] { tavmir_task::plain_text(*p); }), text);
  // Elsewhere the byte is written as U+FFFD, as before.
  EXPECT_EQ(tavmir_serde::to_text(tavmir_task::payload_as<SampleArgs>(*p)->path), "\"clip\xef\xbf\xbd.mp4\"");
}

}  // namespace payload_test
