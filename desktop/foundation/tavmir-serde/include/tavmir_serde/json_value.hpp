#pragma once

// The JSON value tree is nlohmann::json (one value per key, keys in byte order, the last of
// a repeated key wins, u64/i64/f64 apart). Model headers and the generic readers reach it
// only through the small access layer below, so that the JSON library's header stays out of
// every file that declares or reads a model type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "tavmir_serde/content.hpp"

namespace tavmir_serde {

// A free-form JSON value as a field of a model type (the schema's `Json`).
class JsonValue {
 public:
  JsonValue();
  explicit JsonValue(nlohmann::json v);
  JsonValue(const JsonValue& o);
  JsonValue(JsonValue&& o) noexcept;
  JsonValue& operator=(const JsonValue& o);
  JsonValue& operator=(JsonValue&& o) noexcept;
  ~JsonValue();

  nlohmann::json& get();
  const nlohmann::json& get() const;
  bool operator==(const JsonValue& o) const;

 private:
  std::unique_ptr<nlohmann::json> v_;  // null stands for a JSON null
};

namespace value {

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

Kind kind(const nlohmann::json& v) noexcept;
bool get_bool(const nlohmann::json& v) noexcept;
std::uint64_t get_u64(const nlohmann::json& v) noexcept;
std::int64_t get_i64(const nlohmann::json& v) noexcept;
double get_f64(const nlohmann::json& v) noexcept;
std::string take_string(nlohmann::json& v);
const std::string& string_ref(const nlohmann::json& v);
std::size_t size(const nlohmann::json& v) noexcept;  // elements of an array or object
nlohmann::json& at(nlohmann::json& array, std::size_t i);

// Visits the entries of an object in key order; the callback may move the value out.
void for_each_entry(nlohmann::json& object, void (*fn)(void* ctx, const std::string& key, nlohmann::json& value),
                    void* ctx);
template <class F>
void for_each_entry(nlohmann::json& object, F&& f) {
  for_each_entry(
      object,
      +[](void* ctx, const std::string& key, nlohmann::json& value) { (*static_cast<F*>(ctx))(key, value); },
      &f);
}
// The only entry of a one-entry object.
std::pair<const std::string*, nlohmann::json*> single_entry(nlohmann::json& object);

void set_null(nlohmann::json& v) noexcept;
void set_bool(nlohmann::json& v, bool b) noexcept;
void set_u64(nlohmann::json& v, std::uint64_t n) noexcept;
void set_i64(nlohmann::json& v, std::int64_t n) noexcept;
void set_f64(nlohmann::json& v, double d) noexcept;  // not finite: null
void set_string(nlohmann::json& v, std::string s);
void set_object(nlohmann::json& v);
// Inserts (or replaces) the entry `key` of an object and returns its value, set to null.
nlohmann::json& insert(nlohmann::json& object, std::string_view key);
void set_array(nlohmann::json& v, std::size_t reserve);
nlohmann::json& push(nlohmann::json& array);
void assign(nlohmann::json& dst, const nlohmann::json& src);
void assign(nlohmann::json& dst, nlohmann::json&& src);

// Conversions between the two trees. A repeated key of the buffered tree keeps its last
// value. Both fail with "recursion limit exceeded" below 127 open levels.
nlohmann::json to_json(Content&& c);
Content to_content(nlohmann::json&& v);

}  // namespace value
}  // namespace tavmir_serde
