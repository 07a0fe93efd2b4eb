// The packets as the main process reads them out of the JSON values of service messages:
// every field required, enums by their exact names, integers by their widths.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavmir_sample/sample.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir_sample {
namespace readers_test {

using tavmir_shared_pool::SharedBufferRef;
using tavmir_time::Time;

// Each fragment is pasted unchanged into larger JSON texts, so it has to be a complete JSON value
// by itself. This one reads as Time{1, 30}, the value AcceptedForms compares with.
const char* const kTime = R"({"value":1,"timescale":30})";
const char* const kRef = R"({"scope":"s","size":4,"index":0,"version":0})";
// One BGRA plane holding a single pixel: 1 pixel x 4 bytes = 4 bytes per row, which agrees with
// the 1 x 1 size written by video().
const std::string kOwned = R"({"Owned":{"format":"BGRA","planes":[{"data":[1,2,3,4],"bytes_per_row":4}]}})";

// Both arguments are JSON text and go in without quoting, so a variant given as a string must
// bring its own quotes, as "Owned" does in Refusals. Width and height are fixed and valid, which
// leaves data or time as the cause of a refusal.
std::string video(const std::string& data, const std::string& time = kTime) {
  return R"({"width":1,"height":1,"time":)" + time + R"(,"data":)" + data + "}";
}
// The time and sample rate stay valid here; a case spoils one of the four arguments and leaves the
// others readable, so the message it gets belongs to that argument.
std::string audio(const std::string& layout, const std::string& format, const std::string& samples,
                  const std::string& data) {
  return R"({"sample_rate":48000,"channel_layout":)" + layout + R"(,"format":)" + format + R"(,"time":)" + kTime +
         R"(,"samples":)" + samples + R"(,"data":)" + data + "}";
}

// Gives back the message of the DecodeError, or an empty string when the packet is accepted. Since
// the expected errors are not empty, a packet accepted by mistake shows up as a mismatch. Text
// that is not JSON at all raises the parser's own exception, which is not caught here and fails
// the test.
template <class T>
std::string read_error(const std::string& json) {
  try {
    tavmir_serde::from_value<T>(nlohmann::json::parse(json));
  } catch (const tavmir_serde::DecodeError& e) {
    return e.what();
  }
  return "";
}

// Checks that different spellings of a packet read as the same value. A struct may come as a map
// or as an array of its fields in order, here width, height, time, data.
TEST(PacketReaders, AcceptedForms) {
  const auto owned = tavmir_serde::from_value<VideoSamplePacket>(nlohmann::json::parse(video(kOwned)));
  const auto from_array = tavmir_serde::from_value<VideoSamplePacket>(
      nlohmann::json::parse(std::string("[1,1,") + kTime + "," + kOwned + "]"));
  EXPECT_EQ(owned, from_array);
  EXPECT_EQ(owned.time, (Time{1, 30}));
  // A variant without a payload may also be written as a map from its name to null, as NV12 is
  // here. The plane uses the array form: offset 0, size 4, 4 bytes per row.
  const auto nv12 = tavmir_serde::from_value<VideoSamplePacket>(nlohmann::json::parse(
      video(std::string(R"({"Shared":{"format":{"NV12":null},"shared_ref":)") + kRef + R"(,"planes":[[0,4,4]]}})")));
  const auto& shared = std::get<VideoSamplePacketData::Shared>(nv12.data.value);
  EXPECT_EQ(shared.format, VideoSampleFormat::NV12);
  EXPECT_EQ(shared.planes, (std::vector<VideoSamplePacketSharedDataPlane>{{0, 4, 4}}));
  EXPECT_EQ(shared.shared_ref, (SharedBufferRef{"s", 4, 0, 0}));

  // Custom carries its channel count as a payload. The whole numbers -1 and 2 are accepted among
  // the samples and become floats, while Refusals shows that the opposite, 1.0 for an integer
  // field, is turned down.
  const auto six = tavmir_serde::from_value<AudioSamplePacket>(
      nlohmann::json::parse(audio(R"({"Custom":6})", R"("PackedF32")", "0", R"({"Owned":[0.5,-1,2]})")));
  EXPECT_EQ(six.channel_layout, AudioSampleChannelLayout(AudioSampleChannelLayout::Custom{6}));
  EXPECT_EQ(std::get<AudioSamplePacketData::Owned>(six.data.value).value, (std::vector<float>{0.5f, -1.0f, 2.0f}));
}

// Messages are compared word for word, so a change of wording in the readers has to be matched in
// this table.
TEST(PacketReaders, Refusals) {
  // The flag comes last and defaults to false, so rows for video packets leave it out and rows for
  // audio packets end in true.
  struct Case {
    std::string json;
    std::string error;
    bool audio = false;
  };
  // A map member without its surrounding braces, to be pasted after the format inside an Owned
  // map.
  const std::string planes = R"("planes":[{"data":[1],"bytes_per_row":1}])";
  // A wholly valid Shared value, used where the time is what must be refused: 2147483648 is one
  // more than the largest i32, 2147483647.
  const std::string shared_data =
      std::string(R"({"Shared":{"format":"BGRA","shared_ref":)") + kRef + R"(,"planes":[]}})";
  // Number rows sit just outside a type's range: 256 for u8, -1 for u32 and usize. Array rows are
  // short of fields, and the length named in the message is the count found, such as 3 of 4 for a
  // SharedBufferRef.
  const Case cases[] = {
      {std::string("[1,1,") + kTime + "]", "invalid length 3, expected struct VideoSamplePacket with 4 elements"},
      {video(R"("Owned")"), "invalid type: unit variant, expected struct variant"},
      {video(R"({"Owned":{"format":"BGRA",)" + planes + R"(},"Shared":{}})"),
       "invalid value: map, expected map with a single key"},
      {video(R"({"Owned":["BGRA",[]]})"), "invalid type: sequence, expected struct variant"},
      {video(R"({"Owned":{"format":"BGRA"}})"), "missing field `planes`"},
      {video(R"({"Shared":{"format":"BGRA"}})"), "missing field `shared_ref`"},
      {video(R"({"Owned":{"format":"bgra",)" + planes + "}}"),
       "unknown variant `bgra`, expected one of `BGRA`, `RGBA`, `NV12`"},
      {video(R"({"Owned":{"format":"BGRA","planes":[{"data":[256],"bytes_per_row":1}]}})"),
       "invalid value: integer `256`, expected u8"},
      {video(R"({"Owned":{"format":"BGRA","planes":[{"data":"AAA=","bytes_per_row":1}]}})"),
       "invalid type: string \"AAA=\", expected a sequence"},
      {video(R"({"Owned":{"format":"BGRA","planes":[[[1]]]}})"),
       "invalid length 1, expected struct VideoSamplePacketOwnedDataPlane with 2 elements"},
      {video(R"({"Shared":{"format":"BGRA","shared_ref":{"scope":"s","size":4,"index":0,"version":-1},"planes":[]}})"),
       "invalid value: integer `-1`, expected u32"},
      {video(R"({"Shared":{"format":"BGRA","shared_ref":{"scope":"s","size":-1,"index":0,"version":0},"planes":[]}})"),
       "invalid value: integer `-1`, expected usize"},
      {video(R"({"Shared":{"format":"BGRA","shared_ref":["s",4,0],"planes":[]}})"),
       "invalid length 3, expected struct SharedBufferRef with 4 elements"},
      {video(R"({"Shared":{"format":"BGRA","shared_ref":)" + std::string(kRef) + R"(,"planes":[[0,4]]}})"),
       "invalid length 2, expected struct VideoSamplePacketSharedDataPlane with 3 elements"},
      {video(shared_data, R"({"value":1,"timescale":2147483648})"),
       "invalid value: integer `2147483648`, expected i32"},
      {audio(R"("Stereo")", R"("PackedF32")", "1.0", R"({"Owned":[]})"),
       "invalid type: floating point `1.0`, expected usize", true},
      {audio(R"("Custom")", R"("PackedF32")", "0", R"({"Owned":[]})"),
       "invalid type: unit variant, expected newtype variant", true},
      {audio(R"({"Stereo":2})", R"("PackedF32")", "0", R"({"Owned":[]})"),
       "invalid type: integer `2`, expected unit", true},
      {audio(R"("Stereo")", R"("PackedF16")", "0", R"({"Owned":[]})"),
       "unknown variant `PackedF16`, expected `PackedF32`", true},
      {audio(R"("Stereo")", R"("PackedF32")", "0", R"("Shared")"),
       "invalid type: unit variant, expected newtype variant", true},
      {audio(R"("Stereo")", R"("PackedF32")", "0", R"({"Owned":[0.5,null]})"),
       "invalid type: null, expected f32", true},
      {R"([48000,"Stereo","PackedF32"])", "invalid length 3, expected struct AudioSamplePacket with 6 elements", true},
  };
  // The JSON is printed with a failure because the rows have no names and several share the same
  // message.
  for (const auto& c : cases) {
    EXPECT_EQ(c.audio ? read_error<AudioSamplePacket>(c.json) : read_error<VideoSamplePacket>(c.json), c.error)
        << c.json;
  }
}

}  // namespace readers_test
}  // namespace tavmir_sample
