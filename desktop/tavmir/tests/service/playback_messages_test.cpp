// The playback and player services' arguments and messages as JSON, and what their readers
// refuse.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "service/kinds.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_service_model/messages.hpp"

namespace playback_messages_test {

using namespace tavmir::service;

// Numbers keep their kind in the dump: a double with a whole value gets ".0" (a duration of 60 is
// written 60.0), an integer does not (a border radius of 5 stays 5).
std::string written(const auto& value) { return tavmir_serde::to_json_value(value).get().dump(); }

// Gives the whole error text, or "" if T accepts the input. The tests here compare it for
// equality, so any added context or changed wording in an error fails them.
template <class T>
std::string read_error(std::string_view text) {
  try {
    tavmir_serde::from_value<T>(nlohmann::json::parse(text));
  } catch (const std::exception&) {
    return tavmir::Error::from_current().alternate_form();
  }
  return "";
}

// For texts that must be accepted: an exception is not caught here, and gtest reports it as a
// failure of the running test.
template <class T>
T read(std::string_view text) {
  return tavmir_serde::from_value<T>(nlohmann::json::parse(text));
}

TEST(PlaybackMessages, ArgumentsInBothForms) {
  // The array form goes by position: project_id, resolution, quality. Reordering the fields of the
  // struct would change what this form means, while the object form would still read the same.
  auto args = read<PlaybackArgs>(R"(["p1", [1920, 1080], {"kind": "Best"}])");
  EXPECT_EQ(args.project_id, "p1");
  // The parentheses are needed: the preprocessor does not treat braces or angle brackets as
  // grouping, so the commas inside them would split the macro's arguments.
  EXPECT_EQ(args.resolution, (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(args.quality, tavmir_store::PlaybackQuality::Best);
  EXPECT_EQ(read<PlaybackArgs>(R"({"project_id": "p1", "resolution": [1920, 1080], "quality": {"kind": "Best"}})"), args);
  EXPECT_EQ(written(args), R"({"project_id":"p1","quality":{"kind":"Best"},"resolution":[1920,1080]})");

  struct Case {
    const char* text;
    const char* error;
  };
  // The first missing field is the one reported: the second case lacks quality too, yet the error
  // names project_id. A tuple that is too short and one that is too long fail with different
  // words: 1 element against "a tuple of size 2", 3 elements against "fewer elements in array".
  // The value -1 is valid JSON and is refused on conversion to u32.
  const std::vector<Case> cases = {
      {R"({"project_id": "p", "resolution": [1, 1]})", "missing field `quality`"},
      {R"({"resolution": [1, 1]})", "missing field `project_id`"},
      {R"({"project_id": "p", "resolution": [1920], "quality": {"kind": "Best"}})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"project_id": "p", "resolution": [1920, 1080, 1], "quality": {"kind": "Best"}})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"project_id": "p", "resolution": {}, "quality": {"kind": "Best"}})",
       "invalid type: map, expected a tuple of size 2"},
      {R"({"project_id": "p", "resolution": [1920, -1], "quality": {"kind": "Best"}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"project_id": "p", "resolution": [1, 1], "quality": "Best"})",
       "invalid type: string \"Best\", expected internally tagged enum PlaybackQuality"},
      {R"(["p", [1, 1], {"kind": "Best"}, 4])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<PlaybackArgs>(c.text), c.error) << c.text;
}

TEST(PlaybackMessages, MainMessages) {
  using M = PlaybackMainMessage;
  // A variant without fields reads from its bare name or from an object that maps the name to
  // null; it is written as the bare name, as Pause shows below.
  EXPECT_TRUE(std::holds_alternative<M::Play>(read<M>(R"("Play")").value));
  EXPECT_TRUE(std::holds_alternative<M::Play>(read<M>(R"({"Play": null})").value));
  // The integer 3 is accepted for a double, and the unknown key "speed" in the next line is
  // ignored.
  EXPECT_EQ(std::get<M::Seek>(read<M>(R"({"Seek": {"time": 3}})").value).time, 3.0);
  EXPECT_EQ(std::get<M::Seek>(read<M>(R"({"Seek": {"time": 3, "speed": 2}})").value).time, 3.0);
  EXPECT_TRUE(std::get<M::StorePatch>(read<M>(R"({"StorePatch": {"records": []}})").value).records.empty());
  M seek = M::Seek{12.5};
  EXPECT_EQ(written(seek), R"({"Seek":{"time":12.5}})");
  M parameter = M::SetParameter{"skip_transitions", "true"};
  EXPECT_EQ(written(parameter), R"({"SetParameter":{"key":"skip_transitions","value":"true"}})");
  EXPECT_EQ(written(M{M::Pause{}}), R"("Pause")");
  // A snapshot travels whole and reads back equal.
  M snapshot = M::StoreSnapshot{tavmir_store::store::Store{}};
  // Kept in a named variable because std::get returns a reference into it.
  auto round = read<M>(written(snapshot));
  EXPECT_EQ(std::get<M::StoreSnapshot>(round.value).snapshot, tavmir_store::store::Store{});

  struct Case {
    const char* text;
    const char* error;
  };
  // The forms are not interchangeable: a variant without fields takes null but not `{}`, and Seek
  // takes neither its bare name nor an array, although PlaybackArgs reads from one. Names are
  // case-sensitive, so "play" is unknown. An object must hold exactly one key: none and two give
  // the same error.
  const std::vector<Case> cases = {
      {R"({"Pause": {}})", "invalid type: map, expected unit"},
      {R"({"Seek": {}})", "missing field `time`"},
      {R"("Seek")", "invalid type: unit variant, expected struct variant"},
      {R"({"Seek": [3.0]})", "invalid type: sequence, expected struct variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Play": null, "Pause": null})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"("Stop")",
       "unknown variant `Stop`, expected one of `Play`, `Pause`, `Seek`, `SetParameter`, `StoreSnapshot`, "
       "`StorePatch`"},
      {R"("play")",
       "unknown variant `play`, expected one of `Play`, `Pause`, `Seek`, `SetParameter`, `StoreSnapshot`, "
       "`StorePatch`"},
      {R"({"SetParameter": {"value": "x"}})", "missing field `key`"},
      {R"({"SetParameter": {"key": "a", "value": 1}})", "invalid type: integer `1`, expected a string"},
      {R"({"StorePatch": {"records": {}}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<M>(c.text), c.error) << c.text;
}

TEST(PlaybackMessages, ServiceMessages) {
  using M = PlaybackServiceMessage;
  // The metadata is left out here and null further down; both must read as no value, so the two
  // messages compare equal.
  auto update = read<M>(R"({"UpdatePlayback": {"status": {"kind": "Paused"}, "time": 1, "duration": 10}})");
  // A reference into `update`, which therefore has to stay alive and unchanged while the fields
  // are checked.
  auto& fields = std::get<M::UpdatePlayback>(update.value);
  EXPECT_EQ(fields.time, 1.0);
  EXPECT_FALSE(fields.metadata);
  EXPECT_EQ(read<M>(R"({"UpdatePlayback": {"status": {"kind": "Paused"}, "time": 1, "duration": 10, "metadata": null}})"),
            update);
  // The box's numbers are all different so that swapped fields would show: 1 and 2 are x and y, 3
  // and 4 the width and height, 5 the border radius.
  M with_boxes = M::UpdatePlayback{tavmir_store::PlaybackStatus::Playing, 3.2, 60,
                                   tavmir_render::VideoMetadata{{{"Screen:0", 1, 2, 3, 4, 5, true}}}};
  EXPECT_EQ(written(with_boxes),
            R"({"UpdatePlayback":{"duration":60.0,"metadata":{"layers":[{"border_radius":5,"height":4,)"
            R"("hide_on_cursor_overlap":true,"layer":"Screen:0","width":3,"x":1,"y":2}]},"status":{"kind":"Playing"},)"
            R"("time":3.2}})");
  // Equality holds for 3.2 as well, since nlohmann::json dumps a double with enough digits to read
  // the same value back.
  EXPECT_EQ(read<M>(written(with_boxes)), with_boxes);
  // "Loading" is a status of the player, not of playback, so the two enums must not be mixed up.
  EXPECT_EQ(read_error<M>(R"({"UpdatePlayback": {"status": {"kind": "Loading"}, "time": 1, "duration": 1}})"),
            "unknown variant `Loading`, expected one of `Playing`, `Paused`, `End`");
  // The time is missing too, but the status is looked for first and is the one named.
  EXPECT_EQ(read_error<M>(R"({"UpdatePlayback": {"duration": 1}})"), "missing field `status`");
  // Two known variants are joined with "or"; three or more are listed after "expected one of".
  EXPECT_EQ(read_error<M>(R"("Stop")"), "unknown variant `Stop`, expected `VideoPacket` or `UpdatePlayback`");
}

TEST(PlayerMessages, WrittenAndRead) {
  using Main = PlayerMainMessage;
  using Service = PlayerServiceMessage;
  // The fields are given by position: id, location, start offset, duration. The offset 2.0 and the
  // duration 10.0 differ, so an exchange of the two would show in the JSON.
  Main update = Main::MediaUpdate{"m1", "/tmp/a.mp4", 2.0, 10.0};
  EXPECT_EQ(written(update), R"({"MediaUpdate":{"duration":10.0,"id":"m1","location":"/tmp/a.mp4","start_offset":2.0}})");
  EXPECT_EQ(read<Main>(written(update)), update);
  EXPECT_EQ(written(Main{Main::Play{}}), R"("Play")");
  EXPECT_EQ(written(Main{Main::Seek{1.5}}), R"({"Seek":{"time":1.5}})");
  // The integers 0 and 4 become doubles in the message, hence 0.0 and 4.0 in its JSON.
  Service status = Service::UpdatePlayer{tavmir_store::PlayerStatus::Loading, 0, 4};
  EXPECT_EQ(written(status), R"({"UpdatePlayer":{"duration":4.0,"status":{"kind":"Loading"},"time":0.0}})");
  EXPECT_EQ(read<Service>(written(status)), status);

  // The inner "kind" is the tag of the media kind's own object, not a repeated field. The start
  // offset may be left out, as for "b", and the unknown key "x" is ignored.
  auto args = read<tavmir_store::PlayerArgs>(
      R"({"medias": [{"id": "a", "kind": {"kind": "Video"}, "start_offset": 2}, {"id": "b", "kind": {"kind": "Audio"}}], "x": 1})");
  // An ASSERT, because the lines after it index both media and would read past the end of a
  // shorter list.
  ASSERT_EQ(args.medias.size(), 2u);
  EXPECT_EQ(args.medias[0].start_offset, 2.0);
  EXPECT_FALSE(args.medias[1].start_offset);
  EXPECT_EQ(read_error<tavmir_store::PlayerArgs>("{}"), "missing field `medias`");

  EXPECT_EQ(read_error<Main>(R"({"MediaUpdate": {"id": "a", "location": "/x", "start_offset": 0}})"),
            "missing field `duration`");
  // Null stands for a missing value only where a field is optional, as with the metadata of
  // UpdatePlayback; a plain number refuses it.
  EXPECT_EQ(read_error<Main>(R"({"Seek": {"time": null}})"), "invalid type: null, expected f64");
}

}  // namespace playback_messages_test
