/*
 * Defines how an ordering key is serialised and how it prints for debugging, both from its single
 * text value.
 */
#include "tavmir_store_core/sequence.hpp"

#include "tavmir_serde/define.hpp"

TAVMIR_SERDE_DEFINE_RECORD(tavmir_store_core::sequence::LSeq, .name = "LSeq", .newtype = true);

void tavmir_serde::Debug<tavmir_store_core::sequence::LSeq>::fmt(std::string& out,
                                                                 const tavmir_store_core::sequence::LSeq& v) {
  debug::Tuple(out, "LSeq").field(v.value).finish();
}
