// The thumbnail format's one name, matched exactly.

#include <gtest/gtest.h>

#include <string>

#include "tavmir_serde/json.hpp"
#include "tavmir_thumbnail/thumbnail.hpp"

namespace {

using tavmir_thumbnail::ThumbnailFormat;

TEST(ThumbnailFormat, OnlyJpeg) {
  EXPECT_EQ(tavmir_serde::json_reader::from_str<ThumbnailFormat>(R"("Jpeg")"), ThumbnailFormat::Jpeg);
  EXPECT_EQ(tavmir_serde::to_text(ThumbnailFormat::Jpeg), R"("Jpeg")");
  for (const char* name : {"Png", "jpeg", "JPEG"}) {
    try {
      tavmir_serde::json_reader::from_str<ThumbnailFormat>("\"" + std::string(name) + "\"");
      ADD_FAILURE() << name;
    } catch (const tavmir_serde::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), "unknown variant `" + std::string(name) + "`, expected `Jpeg` at line 1 column " +
                                           std::to_string(std::string(name).size() + 2));
    }
  }
}

}  // namespace
