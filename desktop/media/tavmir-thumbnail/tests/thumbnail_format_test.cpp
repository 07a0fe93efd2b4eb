// The thumbnail format's one name, matched exactly, and the thumbnail record's keys.

#include <gtest/gtest.h>

#include <string>

#include "tavmir_serde/json.hpp"
#include "tavmir_serde/model.hpp"
#include "tavmir_thumbnail/thumbnail.hpp"

namespace thumbnail_format_test {

using tavmir_thumbnail::Thumbnail;
using tavmir_thumbnail::ThumbnailFormat;

TEST(ThumbnailFormat, OnlyJpeg) {
  // The wanted text is a JSON string, so the quotes are part of the input and the output.
  EXPECT_EQ(tavmir_serde::json_reader::from_str<ThumbnailFormat>(R"("Jpeg")"), ThumbnailFormat::Jpeg);
  EXPECT_EQ(tavmir_serde::to_text(ThumbnailFormat::Jpeg), R"("Jpeg")");
  for (const char* name : {"Png", "jpeg", "JPEG"}) {
    try {
      tavmir_serde::json_reader::from_str<ThumbnailFormat>("\"" + std::string(name) + "\"");
      // Reached only when the name is accepted: the decode above has to throw.
      ADD_FAILURE() << name;
    } catch (const tavmir_serde::DecodeError& e) {
      // The column is that of the closing quote, the name's length plus its two quotes: "Png" is
      // five characters, so column 5.
      EXPECT_EQ(std::string(e.what()), "unknown variant `" + std::string(name) + "`, expected `Jpeg` at line 1 column " +
                                           std::to_string(std::string(name).size() + 2));
    }
  }
}

TEST(Thumbnail, KeysInOrderAndBothForms) {
  const auto& fields = tavmir_serde::Serde<Thumbnail>::record()->fields;
  std::string keys;
  for (const auto& field : fields) keys += (keys.empty() ? "" : " ") + field.wire;
  EXPECT_EQ(keys, "format bytes width height");
  // The match gives the key's position in the record, counted from 0 in the order checked above.
  EXPECT_EQ(tavmir_serde::Serde<Thumbnail>::record()->match("bytes"), 1);

  const Thumbnail expected{ThumbnailFormat::Jpeg, {255, 216, 0}, 200, 113};
  EXPECT_EQ(tavmir_serde::json_reader::from_str<Thumbnail>(
                R"({"format":"Jpeg","bytes":[255,216,0],"width":200,"height":113})"),
            expected);
  // The array form has no keys, so the values are taken by position and must follow the field
  // order.
  EXPECT_EQ(tavmir_serde::json_reader::from_str<Thumbnail>(R"(["Jpeg",[255,216,0],200,113])"), expected);
  EXPECT_EQ(tavmir_serde::to_text(expected), R"({"format":"Jpeg","bytes":[255,216,0],"width":200,"height":113})");
  // 255 decodes above and 256 must not: each element has to fit one byte.
  EXPECT_THROW(tavmir_serde::json_reader::from_str<Thumbnail>(R"(["Jpeg",[256],200,113])"),
               tavmir_serde::DecodeError);
}

}  // namespace thumbnail_format_test
