#pragma once

// The customization point of the serialization core. Serde<T> reads a T from each of the
// three inputs and writes it in both forms:
//
//   static T read(Content&& c, ReadCtx& ctx);          // the buffered tree (takes the node over)
//   static T read(nlohmann::json&& v, ReadCtx& ctx);   // the JSON value tree (takes it over)
//   static T read(TextReader& r, ReadCtx& ctx);        // JSON text, at the value
//   static void write(const T& v, TextWriter& w);      // compact text, declaration order
//   static void write(const T& v, nlohmann::json& out);// a JSON value (objects sort their keys)
//
// This header gives the leaves (booleans, numbers, strings, paths, free-form JSON) and the
// containers (optional, tri-state, list, map, pair, box). Records and enums get theirs from
// the generic mechanism of model.hpp; a type with rules of its own specializes Serde itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tavmir_serde/content.hpp"
#include "tavmir_serde/error.hpp"
#include "tavmir_serde/found.hpp"
#include "tavmir_serde/json_value.hpp"
#include "tavmir_serde/text_reader.hpp"
#include "tavmir_serde/text_writer.hpp"

namespace tavmir_serde {

// Per-input switches of one read.
struct ReadOptions {
  Flavor flavor = Flavor::plain;
  // On the buffered tree an unsigned integer tag selects a variant by its position. The
  // JSON value tree and JSON text take string tags only, whatever this says.
  bool index_tags = true;
  // On the buffered tree an unsigned integer selects an externally tagged enum's variant by
  // its position too (the entries of a task payload that were set aside before its tag).
  bool index_variants = false;
};

struct ReadCtx {
  ReadOptions options;
  int depth_left = TextReader::kDepthBudget;

  std::string found(const Content& c) const { return found::of(c, options.flavor); }
  std::string found(const nlohmann::json& v) const { return found::of(v, options.flavor); }
};

// One level of nesting on the tree paths (a tree built by our reader never exceeds it; one
// built by code might).
class DepthGuard {
 public:
  explicit DepthGuard(ReadCtx& ctx) : ctx_(ctx) {
    if (--ctx_.depth_left == 0) {
      ++ctx_.depth_left;
      throw decode_errors::recursion_limit();
    }
  }
  ~DepthGuard() { ++ctx_.depth_left; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  ReadCtx& ctx_;
};

template <class T, class Enable = void>
struct Serde;

// The size type of the wire ("usize" in messages). A type of its own so that its readers can
// name it; it converts freely to and from std::size_t.
using usize_t = unsigned long long;
static_assert(!std::is_same_v<usize_t, std::uint64_t> && sizeof(usize_t) == 8);

// Room reserved ahead of reading never exceeds 1 MiB of elements, whatever count a node
// announces; beyond that containers grow as they are filled.
inline constexpr std::size_t kReserveBytes = 1024 * 1024;
template <class T>
constexpr std::size_t reserve_cap() {
  return std::max<std::size_t>(1, kReserveBytes / sizeof(T));
}
template <class T>
std::size_t cautious_reserve(std::size_t announced) {
  return std::min(announced, reserve_cap<T>());
}

// ---------------------------------------------------------------------------------------
// Text-path helpers: run the body of an array or object read the way the text reader's
// containers do (after a failure the closing bracket is still consumed when it is next, and
// an error without a position takes the reader's position after it).

namespace detail {

template <class Body>
void text_array(TextReader& r, Body&& body) {
  r.enter();
  try {
    body();
  } catch (DecodeError& e) {
    r.leave();
    r.eat_if(']');
    r.fix_position(e);
    throw;
  }
  r.leave();
  r.end_seq();
}

template <class Body>
void text_object(TextReader& r, Body&& body) {
  r.enter();
  try {
    body();
  } catch (DecodeError& e) {
    r.leave();
    r.eat_if('}');
    r.fix_position(e);
    throw;
  }
  r.leave();
  r.end_map();
}

// Runs a read and gives an escaping error the reader's position when it has none.
template <class Body>
decltype(auto) text_fix(TextReader& r, Body&& body) {
  try {
    return body();
  } catch (DecodeError& e) {
    r.fix_position(e);
    throw;
  }
}

// Numbers.
struct IntSpec {
  std::int64_t min;
  std::uint64_t max;
  std::string_view name;
};
std::uint64_t read_unsigned(Content&& c, ReadCtx& ctx, const IntSpec& spec);
std::int64_t read_signed(Content&& c, ReadCtx& ctx, const IntSpec& spec);
std::uint64_t read_unsigned(nlohmann::json&& v, ReadCtx& ctx, const IntSpec& spec);
std::int64_t read_signed(nlohmann::json&& v, ReadCtx& ctx, const IntSpec& spec);
std::uint64_t read_unsigned(TextReader& r, ReadCtx& ctx, const IntSpec& spec);
std::int64_t read_signed(TextReader& r, ReadCtx& ctx, const IntSpec& spec);
double read_float(Content&& c, ReadCtx& ctx, std::string_view name);
double read_float(nlohmann::json&& v, ReadCtx& ctx, std::string_view name);
double read_float(TextReader& r, ReadCtx& ctx, std::string_view name);
float narrow_to_float(double v);

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, usize_t>) return "usize";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else static_assert(sizeof(T) == 0, "no wire name for this integer type");
}

// Reading `expected`-kind containers: the invalid-type error for the wrong kind of node.
[[noreturn]] void wrong_kind(const Content& c, ReadCtx& ctx, std::string_view expected);
[[noreturn]] void wrong_kind(const nlohmann::json& v, ReadCtx& ctx, std::string_view expected);

}  // namespace detail

template <class T>
concept WireInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                      (sizeof(T) <= 8);

// ---------------------------------------------------------------------------------------
// Leaves.

template <>
struct Serde<bool> {
  static bool read(Content&& c, ReadCtx& ctx);
  static bool read(nlohmann::json&& v, ReadCtx& ctx);
  static bool read(TextReader& r, ReadCtx& ctx);
  static void write(bool v, TextWriter& w) { w.boolean(v); }
  static void write(bool v, nlohmann::json& out) { value::set_bool(out, v); }
};

template <WireInteger T>
struct Serde<T> {
  static constexpr detail::IntSpec spec{
      static_cast<std::int64_t>(std::is_signed_v<T> ? static_cast<std::int64_t>(std::numeric_limits<T>::min()) : 0),
      static_cast<std::uint64_t>(std::numeric_limits<T>::max()), detail::int_name<T>()};
  template <class In>
  static T read(In&& in, ReadCtx& ctx) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(detail::read_signed(std::forward<In>(in), ctx, spec));
    } else {
      return static_cast<T>(detail::read_unsigned(std::forward<In>(in), ctx, spec));
    }
  }
  static T read(TextReader& r, ReadCtx& ctx) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(detail::read_signed(r, ctx, spec));
    } else {
      return static_cast<T>(detail::read_unsigned(r, ctx, spec));
    }
  }
  static void write(T v, TextWriter& w) {
    if constexpr (std::is_signed_v<T>) w.i64(v);
    else w.u64(v);
  }
  static void write(T v, nlohmann::json& out) {
    if constexpr (std::is_signed_v<T>) value::set_i64(out, v);
    else value::set_u64(out, v);
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Serde<T> {
  static constexpr std::string_view name = sizeof(T) == 4 ? "f32" : "f64";
  static T read(Content&& c, ReadCtx& ctx) { return narrow(detail::read_float(std::move(c), ctx, name)); }
  static T read(nlohmann::json&& v, ReadCtx& ctx) { return narrow(detail::read_float(std::move(v), ctx, name)); }
  static T read(TextReader& r, ReadCtx& ctx) { return narrow(detail::read_float(r, ctx, name)); }
  static void write(T v, TextWriter& w) {
    if constexpr (sizeof(T) == 4) {
      w.f32(v);
    } else {
      w.f64(static_cast<double>(v));
    }
  }
  static void write(T v, nlohmann::json& out) { value::set_f64(out, static_cast<double>(v)); }
  // To the nearest float, sign kept; beyond the float's range infinite.
  static T narrow(double v) {
    if constexpr (sizeof(T) == 4) return detail::narrow_to_float(v);
    else return static_cast<T>(v);
  }
};

template <>
struct Serde<std::string> {
  static std::string read(Content&& c, ReadCtx& ctx);
  static std::string read(nlohmann::json&& v, ReadCtx& ctx);
  static std::string read(TextReader& r, ReadCtx& ctx);
  static void write(const std::string& v, TextWriter& w) { w.string(v); }
  static void write(const std::string& v, nlohmann::json& out) { value::set_string(out, v); }
};

// Free-form JSON: any value, objects keeping the last of a repeated key.
template <>
struct Serde<JsonValue> {
  static JsonValue read(Content&& c, ReadCtx& ctx);
  static JsonValue read(nlohmann::json&& v, ReadCtx& ctx);
  static JsonValue read(TextReader& r, ReadCtx& ctx);
  static void write(const JsonValue& v, TextWriter& w);
  static void write(const JsonValue& v, nlohmann::json& out);
};

// The buffered tree itself, kept as it came (duplicate keys included).
template <>
struct Serde<Content> {
  static Content read(Content&& c, ReadCtx&) { return std::move(c); }
  static Content read(nlohmann::json&& v, ReadCtx& ctx);
  static Content read(TextReader& r, ReadCtx& ctx);
  static void write(const Content& v, TextWriter& w);
  static void write(const Content& v, nlohmann::json& out);
};

// ---------------------------------------------------------------------------------------
// An owned nested value (for recursive types). Always holds a value; copies deeply.

template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

template <class T>
struct Serde<Box<T>> {
  template <class In>
  static Box<T> read(In&& in, ReadCtx& ctx) {
    return Box<T>(Serde<T>::read(std::forward<In>(in), ctx));
  }
  static Box<T> read(TextReader& r, ReadCtx& ctx) { return Box<T>(Serde<T>::read(r, ctx)); }
  static void write(const Box<T>& v, TextWriter& w) { Serde<T>::write(*v, w); }
  static void write(const Box<T>& v, nlohmann::json& out) { Serde<T>::write(*v, out); }
};

// A shared, read-only value (a patch held by its record, the history and every receiver):
// on the wire the value itself. An empty holder is written as null.
template <class T>
struct Serde<std::shared_ptr<const T>> {
  using P = std::shared_ptr<const T>;
  template <class In>
  static P read(In&& in, ReadCtx& ctx) {
    return std::make_shared<const T>(Serde<T>::read(std::forward<In>(in), ctx));
  }
  static P read(TextReader& r, ReadCtx& ctx) { return std::make_shared<const T>(Serde<T>::read(r, ctx)); }
  static void write(const P& v, TextWriter& w) {
    if (v) Serde<T>::write(*v, w);
    else w.null();
  }
  static void write(const P& v, nlohmann::json& out) {
    if (v) Serde<T>::write(*v, out);
    else value::set_null(out);
  }
};

// ---------------------------------------------------------------------------------------
// Optional values: null gives none, anything else the inner reader; a record gives none for
// an absent key.

template <class T>
struct Serde<std::optional<T>> {
  static std::optional<T> read(Content&& c, ReadCtx& ctx) {
    if (c.is_null()) return std::nullopt;
    return Serde<T>::read(std::move(c), ctx);
  }
  static std::optional<T> read(nlohmann::json&& v, ReadCtx& ctx) {
    if (value::kind(v) == value::Kind::null) return std::nullopt;
    return Serde<T>::read(std::move(v), ctx);
  }
  static std::optional<T> read(TextReader& r, ReadCtx& ctx) {
    if (r.peek() == 'n') {
      detail::text_fix(r, [&] { r.parse_null(); });
      return std::nullopt;
    }
    return Serde<T>::read(r, ctx);
  }
  static void write(const std::optional<T>& v, TextWriter& w) {
    if (v) Serde<T>::write(*v, w);
    else w.null();
  }
  static void write(const std::optional<T>& v, nlohmann::json& out) {
    if (v) Serde<T>::write(*v, out);
    else value::set_null(out);
  }
};

// Tri-state (a patch of a nullable field): absent (the key left out), present and empty
// (null), present with a value.
template <class T>
struct Serde<std::optional<std::optional<T>>> {
  using Tri = std::optional<std::optional<T>>;
  static Tri read(Content&& c, ReadCtx& ctx) {
    if (c.is_null()) return Tri(std::in_place, std::nullopt);
    return Tri(std::in_place, Serde<T>::read(std::move(c), ctx));
  }
  static Tri read(nlohmann::json&& v, ReadCtx& ctx) {
    if (value::kind(v) == value::Kind::null) return Tri(std::in_place, std::nullopt);
    return Tri(std::in_place, Serde<T>::read(std::move(v), ctx));
  }
  static Tri read(TextReader& r, ReadCtx& ctx) {
    if (r.peek() == 'n') {
      detail::text_fix(r, [&] { r.parse_null(); });
      return Tri(std::in_place, std::nullopt);
    }
    return Tri(std::in_place, Serde<T>::read(r, ctx));
  }
  static void write(const Tri& v, TextWriter& w) {
    if (v && *v) Serde<T>::write(**v, w);
    else w.null();
  }
  static void write(const Tri& v, nlohmann::json& out) {
    if (v && *v) Serde<T>::write(**v, out);
    else value::set_null(out);
  }
};

// ---------------------------------------------------------------------------------------
// Type-erased access to Serde<T>, for the tables of the generic readers. The readers of
// records, enums and containers are compiled once, in the library, and reach their
// elements through these; a type only adds a few small functions.
//
// Each read_* reads into a value that was just default-constructed.

struct RecordInfo;
struct EnumInfo;

struct TypeOps {
  void (*read_content)(void* dst, Content&& c, ReadCtx& ctx);
  void (*read_value)(void* dst, nlohmann::json&& v, ReadCtx& ctx);
  void (*read_text)(void* dst, TextReader& r, ReadCtx& ctx);
  void (*write_text)(const void* src, TextWriter& w);
  void (*write_value)(const void* src, nlohmann::json& out);
};

template <class T>
struct TypeOpsOf {
  static void read_content(void* dst, Content&& c, ReadCtx& ctx) {
    if constexpr (requires { Serde<T>::read_into(*static_cast<T*>(dst), std::move(c), ctx); }) {
      Serde<T>::read_into(*static_cast<T*>(dst), std::move(c), ctx);
    } else {
      *static_cast<T*>(dst) = Serde<T>::read(std::move(c), ctx);
    }
  }
  static void read_value(void* dst, nlohmann::json&& v, ReadCtx& ctx) {
    if constexpr (requires { Serde<T>::read_into(*static_cast<T*>(dst), std::move(v), ctx); }) {
      Serde<T>::read_into(*static_cast<T*>(dst), std::move(v), ctx);
    } else {
      *static_cast<T*>(dst) = Serde<T>::read(std::move(v), ctx);
    }
  }
  static void read_text(void* dst, TextReader& r, ReadCtx& ctx) {
    if constexpr (requires { Serde<T>::read_into(*static_cast<T*>(dst), r, ctx); }) {
      Serde<T>::read_into(*static_cast<T*>(dst), r, ctx);
    } else {
      *static_cast<T*>(dst) = Serde<T>::read(r, ctx);
    }
  }
  static void write_text(const void* src, TextWriter& w) { Serde<T>::write(*static_cast<const T*>(src), w); }
  static void write_value(const void* src, nlohmann::json& out) { Serde<T>::write(*static_cast<const T*>(src), out); }
  static constexpr TypeOps ops{&read_content, &read_value, &read_text, &write_text, &write_value};
};

template <class T>
constexpr const TypeOps* type_ops() {
  return &TypeOpsOf<T>::ops;
}

// Container shapes, each read and written by one routine of the library.
namespace detail {

struct ListOps {
  const TypeOps* element;
  std::size_t element_size;
  void (*reserve)(void* list, std::size_t n);
  void* (*push)(void* list);  // appends a default-constructed element
  std::size_t (*size)(const void* list);
  const void* (*at)(const void* list, std::size_t i);
};

template <class T>
struct ListOpsOf {
  using L = std::vector<T>;
  static void reserve(void* l, std::size_t n) { static_cast<L*>(l)->reserve(n); }
  static void* push(void* l) { return &static_cast<L*>(l)->emplace_back(); }
  static std::size_t size(const void* l) { return static_cast<const L*>(l)->size(); }
  static const void* at(const void* l, std::size_t i) { return &(*static_cast<const L*>(l))[i]; }
  static constexpr ListOps ops{type_ops<T>(), sizeof(T), &reserve, &push, &size, &at};
};

void read_list(Content&& c, void* list, const ListOps& ops, ReadCtx& ctx);
void read_list(nlohmann::json&& v, void* list, const ListOps& ops, ReadCtx& ctx);
void read_list(TextReader& r, void* list, const ListOps& ops, ReadCtx& ctx);
void write_list(const void* list, const ListOps& ops, TextWriter& w);
void write_list(const void* list, const ListOps& ops, nlohmann::json& out);

struct MapOps {
  const TypeOps* value;
  // The value under `key`, default-constructed (an earlier value of the key is dropped).
  void* (*slot)(void* map, std::string&& key);
  void (*for_each)(const void* map, void (*fn)(void* ctx, const std::string& key, const void* value), void* ctx);
};

template <class V>
struct MapOpsOf {
  using M = std::map<std::string, V>;
  static void* slot(void* m, std::string&& key) {
    auto [it, inserted] = static_cast<M*>(m)->try_emplace(std::move(key));
    if (!inserted) it->second = V{};
    return &it->second;
  }
  static void for_each(const void* m, void (*fn)(void*, const std::string&, const void*), void* ctx) {
    const M& map = *static_cast<const M*>(m);
    for (auto it = map.begin(); it != map.end();) {
      const auto next = std::next(it);
      // The entries lie apart in memory: the next one is fetched while this one is handled.
      if (next != map.end()) prefetch_entry(&*next);
      fn(ctx, it->first, &it->second);
      it = next;
    }
  }
  static void prefetch_entry(const typename M::value_type* entry) {
    const char* p = reinterpret_cast<const char*>(entry);
    constexpr std::size_t kLines = std::min<std::size_t>(4, (sizeof(*entry) + 63) / 64);
    for (std::size_t line = 0; line < kLines; ++line) __builtin_prefetch(p + line * 64);
  }
  static constexpr MapOps ops{type_ops<V>(), &slot, &for_each};
};

void read_map(Content&& c, void* map, const MapOps& ops, ReadCtx& ctx);
void read_map(nlohmann::json&& v, void* map, const MapOps& ops, ReadCtx& ctx);
void read_map(TextReader& r, void* map, const MapOps& ops, ReadCtx& ctx);
void write_map(const void* map, const MapOps& ops, TextWriter& w);
void write_map(const void* map, const MapOps& ops, nlohmann::json& out);

struct PairOps {
  const TypeOps* first;
  const TypeOps* second;
  std::size_t second_offset;
};

void read_pair(Content&& c, void* pair, const PairOps& ops, ReadCtx& ctx);
void read_pair(nlohmann::json&& v, void* pair, const PairOps& ops, ReadCtx& ctx);
void read_pair(TextReader& r, void* pair, const PairOps& ops, ReadCtx& ctx);
void write_pair(const void* pair, const PairOps& ops, TextWriter& w);
void write_pair(const void* pair, const PairOps& ops, nlohmann::json& out);

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Lists: arrays, each element by the element reader, in order.

template <class T>
struct Serde<std::vector<T>> {
  using L = std::vector<T>;
  static constexpr const detail::ListOps& ops = detail::ListOpsOf<T>::ops;
  template <class In>
  static void read_into(L& out, In&& in, ReadCtx& ctx) {
    detail::read_list(std::forward<In>(in), &out, ops, ctx);
  }
  template <class In>
  static L read(In&& in, ReadCtx& ctx) {
    L out;
    detail::read_list(std::forward<In>(in), &out, ops, ctx);
    return out;
  }
  static void write(const L& v, TextWriter& w) { detail::write_list(&v, ops, w); }
  static void write(const L& v, nlohmann::json& out) { detail::write_list(&v, ops, out); }
};

// ---------------------------------------------------------------------------------------
// Maps from string keys: objects; a key that repeats leaves its last value, without error.

template <class V>
struct Serde<std::map<std::string, V>> {
  using M = std::map<std::string, V>;
  static constexpr const detail::MapOps& ops = detail::MapOpsOf<V>::ops;
  template <class In>
  static void read_into(M& out, In&& in, ReadCtx& ctx) {
    detail::read_map(std::forward<In>(in), &out, ops, ctx);
  }
  template <class In>
  static M read(In&& in, ReadCtx& ctx) {
    M out;
    detail::read_map(std::forward<In>(in), &out, ops, ctx);
    return out;
  }
  static void write(const M& v, TextWriter& w) { detail::write_map(&v, ops, w); }
  static void write(const M& v, nlohmann::json& out) { detail::write_map(&v, ops, out); }
};

// ---------------------------------------------------------------------------------------
// Pairs: an array of exactly two elements.

template <class A, class B>
struct Serde<std::pair<A, B>> {
  using P = std::pair<A, B>;
  static detail::PairOps make_ops() {
    const P sample{};
    return {type_ops<A>(), type_ops<B>(),
            static_cast<std::size_t>(reinterpret_cast<const char*>(&sample.second) -
                                     reinterpret_cast<const char*>(&sample))};
  }
  static inline const detail::PairOps ops = make_ops();
  template <class In>
  static void read_into(P& out, In&& in, ReadCtx& ctx) {
    detail::read_pair(std::forward<In>(in), &out, ops, ctx);
  }
  template <class In>
  static P read(In&& in, ReadCtx& ctx) {
    P out{};
    detail::read_pair(std::forward<In>(in), &out, ops, ctx);
    return out;
  }
  static void write(const P& v, TextWriter& w) { detail::write_pair(&v, ops, w); }
  static void write(const P& v, nlohmann::json& out) { detail::write_pair(&v, ops, out); }
};

}  // namespace tavmir_serde
