// libFuzzer target over the readers of the three payload families: every input is read as a
// TaskArgs, a TaskResult and a TaskUpdate payload from text, from the buffered tree and from
// a JSON value. Malformed input must fail with a reader error, never crash or leak; whatever
// reads writes in both forms and reads back to the same text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tasks/payloads.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_serde_fuzz/driver.hpp"

namespace {

using tavmir_serde::DecodeError;
using tavmir_serde_fuzz::fail;

// Writing may fail only where a float read as f32 has overflowed to infinity (written as
// null, which no reader takes back); what reads back writes the same text again.
template <class P>
void round_trip(const P& p) {
  const std::string text = tavmir_serde::to_text(p);
  std::optional<P> again;
  try {
    again = tavmir_serde::json_reader::from_str<P>(text);
  } catch (const DecodeError&) {
    if (text.find("null") == std::string::npos) fail();
    return;
  }
  if (tavmir_serde::to_text(*again) != text) fail();
  nlohmann::json v;
  tavmir_serde::to_value(p, v);
  const std::string value_text = tavmir_serde::value_to_text(v);
  const P from_value = tavmir_serde::from_value<P>(std::move(v));
  if (tavmir_serde::to_text(from_value) != text) fail();
  if (tavmir_serde::to_text(tavmir_serde::from_content<P>(tavmir_serde::json_reader::parse_content(value_text))) !=
      text) {
    fail();
  }
}

template <class P>
void read_family(const tavmir_serde_fuzz::Input& in) {
  std::optional<P> read;
  try {
    read = tavmir_serde::json_reader::from_str<P>(in.text);
  } catch (const DecodeError&) {
  }
  if (in.content) {
    try {
      const P p = tavmir_serde::from_content<P>(tavmir_serde::Content(*in.content));
      if (!read) read = p;
    } catch (const DecodeError&) {
    }
  }
  if (in.value) {
    try {
      const P p = tavmir_serde::from_value<P>(nlohmann::json(*in.value));
      if (!read) read = p;
    } catch (const DecodeError&) {
    }
  }
  if (read) round_trip(*read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavmir::tasks::register_payloads();
  const tavmir_serde_fuzz::Input in(std::string_view(reinterpret_cast<const char*>(data), size));
  read_family<tavmir_task::TaskArgsPtr>(in);
  read_family<tavmir_task::TaskResultPtr>(in);
  read_family<tavmir_task::TaskUpdatePtr>(in);
  return 0;
}
