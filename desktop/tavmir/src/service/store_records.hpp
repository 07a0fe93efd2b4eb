#pragma once

// The store's whole state and its patch records as the playback service's messages carry
// them, with the short debug forms that log lines show (a snapshot is far too long to print).

#include <string>

#include "tavmir_serde/debug.hpp"
#include "tavmir_store/store.hpp"

template <>
struct tavmir_serde::Debug<tavmir_store::store::Store> {
  static void fmt(std::string& out, const tavmir_store::store::Store& v) {
    out.append("Store { patch_sequence: ");
    debug::append_u64(out, v.patch_sequence);
    out.append(", .. }");
  }
};

template <>
struct tavmir_serde::Debug<tavmir_store::store::GenericPatchRecord> {
  static void fmt(std::string& out, const tavmir_store::store::GenericPatchRecord& v) {
    out.append("GenericPatchRecord { sequence: ");
    debug::append_u64(out, v.sequence);
    out.append(", .. }");
  }
};
