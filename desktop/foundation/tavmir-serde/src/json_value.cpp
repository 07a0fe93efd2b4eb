/*
 * Wraps nlohmann::json for the rest of the library: JsonValue owns a JSON value, the functions in
 * `value` read and build one, and the Serde specializations connect JSON and Content to the
 * readers and writers. The getters rely on the caller having checked the kind first. Conversions
 * between JSON and Content consume their source and carry a depth budget, so nesting that is too
 * deep ends in a recursion error and not in an exhausted stack. Text output walks the value
 * recursively and hands each part to the TextWriter.
 */
#include "tavmir_serde/json_value.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "tavmir_base/utf8.hpp"
#include "tavmir_serde/found.hpp"
#include "tavmir_serde/serde.hpp"
#include "tavmir_serde/text_writer.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir_serde {

using nlohmann::json;

JsonValue::JsonValue() = default;
JsonValue::JsonValue(json v) : v_(std::make_unique<json>(std::move(v))) {}
// An empty holder copies to an empty holder; nothing is allocated for it.
JsonValue::JsonValue(const JsonValue& o) : v_(o.v_ ? std::make_unique<json>(*o.v_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& o) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& o) {
  if (this != &o) v_ = o.v_ ? std::make_unique<json>(*o.v_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& o) noexcept = default;
// Defined where nlohmann::json is a complete type, which unique_ptr needs in order to delete it.
JsonValue::~JsonValue() = default;

json& JsonValue::get() {
  // A caller may write through the reference, so an empty holder gets a real null of its own
  // first.
  if (!v_) v_ = std::make_unique<json>();
  return *v_;
}

const json& JsonValue::get() const {
  // One shared null stands in for all empty holders, so reading allocates nothing per object. It
  // is const and must not be written to.
  static const json null_value;
  return v_ ? *v_ : null_value;
}

// Compares through get(), so an empty holder equals one that holds an explicit null.
bool JsonValue::operator==(const JsonValue& o) const { return get() == o.get(); }

namespace value {

Kind kind(const json& v) noexcept {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return Kind::null;
    case json::value_t::boolean:
      return Kind::boolean;
    case json::value_t::number_unsigned:
      return Kind::u64;
    case json::value_t::number_integer:
      return Kind::i64;
    case json::value_t::number_float:
      return Kind::f64;
    case json::value_t::string:
      return Kind::string;
    case json::value_t::array:
    // Binary data is reported as an array, and both the conversion to Content and the text writer
    // treat it as a list of byte numbers.
    case json::value_t::binary:
      return Kind::array;
    case json::value_t::object:
      return Kind::object;
  }
  return Kind::null;
}

// get_ptr returns null when the value has another type, and these accessors dereference it
// unchecked. Call kind() first and use the accessor that matches.
bool get_bool(const json& v) noexcept { return *v.get_ptr<const json::boolean_t*>(); }
std::uint64_t get_u64(const json& v) noexcept { return *v.get_ptr<const json::number_unsigned_t*>(); }
std::int64_t get_i64(const json& v) noexcept { return *v.get_ptr<const json::number_integer_t*>(); }
double get_f64(const json& v) noexcept {
  switch (v.type()) {
    // Integers are accepted and converted, and beyond 2^53 the result may be rounded. Any other
    // type has to be a float.
    case json::value_t::number_unsigned:
      return static_cast<double>(get_u64(v));
    case json::value_t::number_integer:
      return static_cast<double>(get_i64(v));
    default:
      return *v.get_ptr<const json::number_float_t*>();
  }
}
// Moves the text out, so the JSON string is left in an unspecified state.
std::string take_string(json& v) { return std::move(*v.get_ptr<json::string_t*>()); }
const std::string& string_ref(const json& v) { return *v.get_ptr<const json::string_t*>(); }
std::size_t size(const json& v) noexcept { return v.size(); }
// There is no bounds check: `i` must be below size().
json& at(json& array, std::size_t i) { return (*array.get_ptr<json::array_t*>())[i]; }

void for_each_entry(json& object, void (*fn)(void*, const std::string&, json&), void* ctx) {
  // The callback gets the value by mutable reference and may move from it; the key is const.
  for (auto& [k, v] : *object.get_ptr<json::object_t*>()) fn(ctx, k, v);
}

std::pair<const std::string*, json*> single_entry(json& object) {
  // The object must have at least one entry, since begin() is dereferenced unchecked. With more
  // than one, the first in key order is returned. Both pointers lead into the object and end with
  // it.
  auto& o = *object.get_ptr<json::object_t*>();
  auto it = o.begin();
  return {&it->first, &it->second};
}

void set_null(json& v) noexcept { v = nullptr; }
void set_bool(json& v, bool b) noexcept { v = b; }
void set_u64(json& v, std::uint64_t n) noexcept { v = n; }
void set_i64(json& v, std::int64_t n) noexcept { v = n; }
void set_f64(json& v, double d) noexcept {
  // JSON has no text for NaN or the infinities, so they become null.
  if (std::isfinite(d)) {
    v = d;
  } else {
    v = nullptr;
  }
}
void set_string(json& v, std::string s) {
  // As in the text writer: the value must stay writable and readable as JSON.
  if (!tavmir::utf8::is_valid(s)) s = tavmir::utf8::to_lossy(s);
  v = std::move(s);
}
void set_object(json& v) { v = json::object(); }
json& insert(json& object, std::string_view key) {
  auto& o = *object.get_ptr<json::object_t*>();
  auto [it, inserted] = o.try_emplace(tavmir::utf8::is_valid(key) ? std::string(key) : tavmir::utf8::to_lossy(key));
  // A key that is already there gets its old value cleared, so the caller always receives a null
  // to fill. This also happens when two different invalid keys become the same text after
  // replacement.
  if (!inserted) it->second = nullptr;
  return it->second;
}
void set_array(json& v, std::size_t reserve) {
  v = json::array();
  v.get_ptr<json::array_t*>()->reserve(reserve);
}
// The reference lasts until the array next has to grow, so fill the element before pushing
// another.
json& push(json& array) { return array.get_ptr<json::array_t*>()->emplace_back(); }
void assign(json& dst, const json& src) { dst = src; }
void assign(json& dst, json&& src) { dst = std::move(src); }

namespace {

json to_json_at(Content&& c, int depth_left) {
  switch (c.kind()) {
    case Content::Kind::null:
      return nullptr;
    case Content::Kind::boolean:
      return c.as_bool();
    case Content::Kind::u64:
      return c.as_u64();
    case Content::Kind::i64:
      return c.as_i64();
    case Content::Kind::f64:
      return c.as_f64();
    case Content::Kind::string:
      return std::move(c.as_string());
    case Content::Kind::array: {
      // Every container uses up one level and scalars none. With depth_left 3, [[1]] passes, as
      // the arrays see 3 and 2, but in [[[1]]] the third array sees 1 and throws.
      if (depth_left <= 1) throw decode_errors::recursion_limit();
      json out = json::array();
      auto& items = *out.get_ptr<json::array_t*>();
      items.reserve(c.as_array().size());
      for (auto& item : c.as_array()) items.push_back(to_json_at(std::move(item), depth_left - 1));
      return out;
    }
    case Content::Kind::object: {
      if (depth_left <= 1) throw decode_errors::recursion_limit();
      json out = json::object();
      auto& entries = *out.get_ptr<json::object_t*>();
      for (auto& e : c.as_object()) {
        // A repeated key keeps its last value: "a" with 1 and then "a" with 2 gives 2.
        entries.insert_or_assign(std::move(e.key), to_json_at(std::move(e.value), depth_left - 1));
      }
      return out;
    }
  }
  return nullptr;
}

Content to_content_at(json&& v, int depth_left) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return Content();
    case json::value_t::boolean:
      return Content::boolean(get_bool(v));
    case json::value_t::number_unsigned:
      return Content::u64(get_u64(v));
    case json::value_t::number_integer:
      return Content::i64(get_i64(v));
    case json::value_t::number_float:
      return Content::f64(get_f64(v));
    case json::value_t::string:
      return Content::string(take_string(v));
    // Bytes become a list of u64 numbers. The list is flat, so it does not count against the
    // depth.
    case json::value_t::binary: {
      Content::Array items;
      for (auto b : v.get_binary()) items.push_back(Content::u64(b));
      return Content::array(std::move(items));
    }
    case json::value_t::array: {
      if (depth_left <= 1) throw decode_errors::recursion_limit();
      Content::Array items;
      auto& src = *v.get_ptr<json::array_t*>();
      items.reserve(src.size());
      for (auto& item : src) items.push_back(to_content_at(std::move(item), depth_left - 1));
      return Content::array(std::move(items));
    }
    case json::value_t::object: {
      if (depth_left <= 1) throw decode_errors::recursion_limit();
      Content::Object entries;
      auto& src = *v.get_ptr<json::object_t*>();
      entries.reserve(src.size());
      // The key is const inside the object and is copied; the value is moved. The entries arrive
      // in the key order of the JSON object.
      for (auto& [k, item] : src) entries.push_back(Content::Entry{k, to_content_at(std::move(item), depth_left - 1)});
      return Content::object(std::move(entries));
    }
  }
  return Content();
}

}  // namespace

// Both directions start with the same budget, the one the text reader declares.
json to_json(Content&& c) { return to_json_at(std::move(c), TextReader::kDepthBudget); }
Content to_content(json&& v) { return to_content_at(std::move(v), TextReader::kDepthBudget); }

}  // namespace value

namespace found {

std::string of(const json& v, Flavor flavor) {
  switch (value::kind(v)) {
    case value::Kind::null:
      return null(flavor);
    case value::Kind::boolean:
      return boolean(value::get_bool(v));
    case value::Kind::u64:
      return integer(value::get_u64(v));
    case value::Kind::i64:
      return integer(value::get_i64(v));
    case value::Kind::f64:
      return floating(value::get_f64(v), flavor);
    case value::Kind::string:
      return string(value::string_ref(v));
    case value::Kind::array:
      return std::string(sequence);
    case value::Kind::object:
      return std::string(map);
  }
  return {};
}

}  // namespace found

// ---------------------------------------------------------------------------------------
// Free-form values as model fields.

JsonValue Serde<JsonValue>::read(Content&& c, ReadCtx&) { return JsonValue(value::to_json(std::move(c))); }
JsonValue Serde<JsonValue>::read(json&& v, ReadCtx&) { return JsonValue(std::move(v)); }
JsonValue Serde<JsonValue>::read(TextReader& r, ReadCtx&) {
  json v;
  r.parse_json(v);
  return JsonValue(std::move(v));
}
// get() gives a null for an empty holder, so there is always a value to write.
void Serde<JsonValue>::write(const JsonValue& v, TextWriter& w) { write_json_value(v.get(), w); }
void Serde<JsonValue>::write(const JsonValue& v, json& out) { out = v.get(); }

Content Serde<Content>::read(json&& v, ReadCtx&) { return value::to_content(std::move(v)); }
Content Serde<Content>::read(TextReader& r, ReadCtx&) { return r.parse_content(); }

void Serde<Content>::write(const Content& v, TextWriter& w) {
  switch (v.kind()) {
    case Content::Kind::null:
      w.null();
      break;
    case Content::Kind::boolean:
      w.boolean(v.as_bool());
      break;
    case Content::Kind::u64:
      w.u64(v.as_u64());
      break;
    case Content::Kind::i64:
      w.i64(v.as_i64());
      break;
    case Content::Kind::f64:
      w.f64(v.as_f64());
      break;
    case Content::Kind::string:
      w.string(v.as_string());
      break;
    case Content::Kind::array:
      w.begin_array();
      // Calls itself for nested values without a depth check of its own, so the nesting of the
      // Content sets the depth of the recursion.
      for (const auto& item : v.as_array()) write(item, w);
      w.end_array();
      break;
    case Content::Kind::object:
      // Content keeps its entries as a list in no promised order, so this is not
      // begin_sorted_object, which the JSON writer below can use.
      w.begin_object();
      for (const auto& e : v.as_object()) {
        w.key(e.key);
        write(e.value, w);
      }
      w.end_object();
      break;
  }
}

// to_json consumes its argument, hence the copy of `v`. The depth limit applies here as well, so
// writing a Content nested too deeply throws the recursion error.
void Serde<Content>::write(const Content& v, json& out) { out = value::to_json(Content(v)); }

// ---------------------------------------------------------------------------------------
// The sorted value writer: a JSON value as text, objects in their key order.

void write_json_value(const json& v, TextWriter& w) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      w.null();
      break;
    case json::value_t::boolean:
      w.boolean(value::get_bool(v));
      break;
    case json::value_t::number_unsigned:
      w.u64(value::get_u64(v));
      break;
    case json::value_t::number_integer:
      w.i64(value::get_i64(v));
      break;
    case json::value_t::number_float:
      w.f64(value::get_f64(v));
      break;
    case json::value_t::string:
      w.string(value::string_ref(v));
      break;
    case json::value_t::binary:
      w.begin_array();
      // Written as an array of numbers, in line with how kind() and to_content() treat binary
      // data.
      for (auto b : v.get_binary()) w.u64(b);
      w.end_array();
      break;
    case json::value_t::array:
      w.begin_array();
      for (const auto& item : *v.get_ptr<const json::array_t*>()) write_json_value(item, w);
      w.end_array();
      break;
    case json::value_t::object:
      w.begin_sorted_object();  // a std::map: its keys come in byte order, each once
      for (const auto& [k, item] : *v.get_ptr<const json::object_t*>()) {
        w.key(k);
        write_json_value(item, w);
      }
      w.end_object();
      break;
  }
}

}  // namespace tavmir_serde
