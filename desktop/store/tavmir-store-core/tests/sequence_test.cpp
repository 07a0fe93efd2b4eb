// The ordering key as a value: its order, its JSON form and its debug form.

#include <gtest/gtest.h>

#include <string>

#include "tavmir_serde/json.hpp"
#include "tavmir_store_core/sequence.hpp"

namespace sequence_test {

using tavmir_store_core::sequence::LSeq;

TEST(LSeq, OrdersByUnsignedBytesWithAProperPrefixFirst) {
  EXPECT_LT(LSeq{"O"}, LSeq{"O!"});
  EXPECT_LT(LSeq{"a}"}, LSeq{"b"});
  EXPECT_LT(LSeq{"}"}, LSeq{"~"});
  EXPECT_LT(LSeq{"z"}, LSeq{"\xc3\xa9"});  // a byte above 0x7f sorts after ASCII
  EXPECT_LT(LSeq{"B"}, LSeq{"a"});         // no case folding
  EXPECT_EQ(LSeq{"kO!!"}, LSeq{"kO!!"});
}

TEST(LSeq, IsAPlainJsonString) {
  EXPECT_EQ(tavmir_serde::to_text(LSeq{"Oab\"c"}), R"("Oab\"c")");
  EXPECT_EQ(tavmir_serde::json_reader::from_str<LSeq>(R"("f}}!")"), LSeq{"f}}!"});
  EXPECT_THROW(tavmir_serde::json_reader::from_str<LSeq>(R"({"value":"x"})"), tavmir_serde::DecodeError);
  EXPECT_THROW(tavmir_serde::json_reader::from_str<LSeq>(R"(["x"])"), tavmir_serde::DecodeError);
}

TEST(LSeq, DebugForm) { EXPECT_EQ(tavmir_serde::debug_string(LSeq{"O\"x"}), R"(LSeq("O\"x"))"); }

}  // namespace sequence_test
