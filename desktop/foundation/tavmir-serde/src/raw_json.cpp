/*
 * Keeps a JSON value as text: reading from a TextReader walks one value to check it and copies its
 * exact bytes, while writing passes them through unchanged in compact style and otherwise parses
 * them into a tree again.
 */
#include "tavmir_serde/raw_json.hpp"

#include <nlohmann/json.hpp>

#include "tavmir_base/utf8.hpp"

namespace tavmir_serde {

RawJson RawJson::parse(std::string_view text) {
  TextReader r(text);
  ReadCtx ctx{};
  RawJson v = detail::text_fix(r, [&] { return Serde<RawJson>::read(r, ctx); });
  r.end();
  return v;
}

RawJson Serde<RawJson>::read(Content&& c, ReadCtx&) {
  TextWriter w;
  Serde<Content>::write(c, w);
  return RawJson(w.take());
}

RawJson Serde<RawJson>::read(nlohmann::json&& v, ReadCtx&) { return RawJson(value_to_text(v)); }

RawJson Serde<RawJson>::read(TextReader& r, ReadCtx&) {
  // Called for its effect: it moves to the first byte of the value, so that the copy holds no
  // leading blanks. Inner spacing, key order and number spelling stay as they were.
  r.peek();
  const unsigned char* begin = r.mark().at;
  r.skip_value();
  const unsigned char* end = r.mark().at;
  return RawJson(std::string(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)));
}

void Serde<RawJson>::write(const RawJson& v, TextWriter& w) {
  if (w.style() == TextWriter::Style::compact) {
    w.raw(v.text());
    return;
  }
  // The other forms lay out or order what they write: through a tree.
  write_json_value(json_reader::parse_value(v.text()).get(), w);
}

void Serde<RawJson>::write(const RawJson& v, nlohmann::json& out) { json_reader::parse_value(v.text(), out); }

void Debug<RawJson>::fmt(std::string& out, const RawJson& v) { out.append(tavmir::utf8::cut(v.text())); }

}  // namespace tavmir_serde
