#pragma once

// Ordering keys (`LSeq`): the `seq` of the items of an ordered collection, a project's scenes
// and its sources. The collection is a map by id; its order is that of the keys, then of the
// ids. A key is text: a midpoint part and three random characters, all from "!" to "}".

#include <compare>
#include <string>

#include <boost/describe/class.hpp>

#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/model.hpp"

namespace tavmir_store_core::sequence {

// An ordering key. Keys compare byte by byte as unsigned bytes, a proper prefix first (the
// order of std::string); nothing else. On the wire a key is a plain JSON string; its debug
// form is LSeq("...").
struct LSeq {
  std::string value;

  bool operator==(const LSeq&) const = default;
  std::strong_ordering operator<=>(const LSeq&) const = default;

  // A new key between two neighbours (either may be absent): their midpoint and three
  // random characters (sequence_keys.hpp).
  static LSeq between(const LSeq* previous, const LSeq* next);
  // "O" and three random characters.
  static LSeq first();
  // A key above this one, which then becomes that key: a run of calls gives increasing keys.
  LSeq after();
  // The deterministic part of `between`.
  static std::string midpoint(const LSeq* previous, const LSeq* next);
};
BOOST_DESCRIBE_STRUCT(LSeq, (), (value))

}  // namespace tavmir_store_core::sequence

TAVMIR_SERDE_DECLARE(tavmir_store_core::sequence::LSeq);
TAVMIR_DEBUG_DECLARE(tavmir_store_core::sequence::LSeq);
