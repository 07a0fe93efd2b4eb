// Readers and writers of lists, maps and pairs, once for every element type.

#include <nlohmann/json.hpp>

#include "tavmir_serde/json.hpp"
#include "tavmir_serde/serde.hpp"

namespace tavmir_serde::detail {

namespace {

constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kMap = "a map";
constexpr std::string_view kTuple2 = "a tuple of size 2";
constexpr std::string_view kFewerInArray = "fewer elements in array";

// The offset counts bytes, so the object is stepped through as char and not by the size of its
// type.
char* at(void* obj, std::size_t offset) { return static_cast<char*>(obj) + offset; }
const char* at(const void* obj, std::size_t offset) { return static_cast<const char*>(obj) + offset; }

// Takes the announced count only up to kReserveBytes worth of elements, so a huge count cannot
// claim its memory before any element has been read; a longer list grows as it is pushed. For an
// element larger than kReserveBytes the division gives 0, and the max raises the cap to 1.
void reserve(void* list, const ListOps& ops, std::size_t announced) {
  ops.reserve(list, std::min(announced, std::max<std::size_t>(1, kReserveBytes / ops.element_size)));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Lists

void read_list(Content&& c, void* list, const ListOps& ops, ReadCtx& ctx) {
  // The kind is checked first because as_array() below relies on it, and the guard then counts
  // this level of nesting until the function leaves, by a return or by an exception.
  if (!c.is_array()) wrong_kind(c, ctx, kSequence);
  DepthGuard guard(ctx);
  auto& items = c.as_array();
  reserve(list, ops, items.size());
  // Each element is read straight into the slot that push has just added. When an element throws,
  // the list keeps what was added so far.
  for (auto& item : items) ops.element->read_content(ops.push(list), std::move(item), ctx);
}

void read_list(nlohmann::json&& v, void* list, const ListOps& ops, ReadCtx& ctx) {
  if (value::kind(v) != value::Kind::array) wrong_kind(v, ctx, kSequence);
  DepthGuard guard(ctx);
  const std::size_t n = value::size(v);
  reserve(list, ops, n);
  // The items are moved out one by one, so v still has n elements afterwards, but their contents
  // are gone.
  for (std::size_t i = 0; i < n; ++i) ops.element->read_value(ops.push(list), std::move(value::at(v, i)), ctx);
}

void read_list(TextReader& r, void* list, const ListOps& ops, ReadCtx& ctx) {
  if (r.peek() != '[') r.invalid_type(kSequence, ctx.options.flavor);
  // Text gives no count ahead, so nothing is reserved here. The flag `first` has to outlive the
  // loop's rounds, since next_element is handed the same variable each time.
  text_array(r, [&] {
    bool first = true;
    while (r.next_element(first)) ops.element->read_text(ops.push(list), r, ctx);
  });
}

void write_list(const void* list, const ListOps& ops, TextWriter& w) {
  w.begin_array();
  const std::size_t n = ops.size(list);
  for (std::size_t i = 0; i < n; ++i) ops.element->write_text(ops.at(list, i), w);
  w.end_array();
}

void write_list(const void* list, const ListOps& ops, nlohmann::json& out) {
  const std::size_t n = ops.size(list);
  value::set_array(out, n);
  // push appends a null and returns a reference to it, which is filled before the next push could
  // move the elements.
  for (std::size_t i = 0; i < n; ++i) ops.element->write_value(ops.at(list, i), value::push(out));
}

// ---------------------------------------------------------------------------------------
// Maps

void read_map(Content&& c, void* map, const MapOps& ops, ReadCtx& ctx) {
  if (!c.is_object()) wrong_kind(c, ctx, kMap);
  DepthGuard guard(ctx);
  // Both halves of the entry are moved out of the Content. What a repeated key does to the map is
  // decided by ops.slot.
  for (auto& e : c.as_object()) ops.value->read_content(ops.slot(map, std::move(e.key)), std::move(e.value), ctx);
}

void read_map(nlohmann::json&& v, void* map, const MapOps& ops, ReadCtx& ctx) {
  if (value::kind(v) != value::Kind::object) wrong_kind(v, ctx, kMap);
  DepthGuard guard(ctx);
  value::for_each_entry(v, [&](const std::string& key, nlohmann::json& item) {
    // The key of a JSON object is const and has to be copied, while its value can be moved.
    ops.value->read_value(ops.slot(map, std::string(key)), std::move(item), ctx);
  });
}

void read_map(TextReader& r, void* map, const MapOps& ops, ReadCtx& ctx) {
  if (r.peek() != '{') r.invalid_type(kMap, ctx.options.flavor);
  text_object(r, [&] {
    bool first = true;
    // One buffer serves all keys: its text is moved into the slot and the next parse_string fills
    // it again. The slot must be taken before the value is read, because the value is read
    // directly into it.
    std::string key;
    while (r.next_key(first)) {
      r.parse_string(key);
      r.parse_colon();
      ops.value->read_text(ops.slot(map, std::move(key)), r, ctx);
    }
  });
}

namespace {

// Carries the state that the captureless callbacks of for_each cannot hold themselves. One of `w`
// and `out` is set and the other is null, so each callback may touch only its own target.
struct WriteCtx {
  const MapOps* ops;
  TextWriter* w;
  nlohmann::json* out;
};

}  // namespace

void write_map(const void* map, const MapOps& ops, TextWriter& w) {
  w.begin_sorted_object();  // a std::map: its keys come in byte order, each once
  WriteCtx wc{&ops, &w, nullptr};
  ops.for_each(
      map,
      [](void* p, const std::string& key, const void* item) {
        auto& c = *static_cast<WriteCtx*>(p);
        c.w->key(key);
        c.ops->value->write_text(item, *c.w);
      },
      &wc);
  w.end_object();
}

void write_map(const void* map, const MapOps& ops, nlohmann::json& out) {
  value::set_object(out);
  WriteCtx wc{&ops, nullptr, &out};
  ops.for_each(
      map,
      [](void* p, const std::string& key, const void* item) {
        auto& c = *static_cast<WriteCtx*>(p);
        // insert returns a null slot for the key. Two keys that become equal when invalid UTF-8 is
        // replaced share one slot, and the later item wins.
        c.ops->value->write_value(item, value::insert(*c.out, key));
      },
      &wc);
}

// ---------------------------------------------------------------------------------------
// Pairs

void read_pair(Content&& c, void* pair, const PairOps& ops, ReadCtx& ctx) {
  if (!c.is_array()) wrong_kind(c, ctx, kTuple2);
  DepthGuard guard(ctx);
  auto& items = c.as_array();
  // The length is checked step by step, not up front: with a single element of the wrong type, the
  // error of that element is reported and not the missing second one.
  if (items.empty()) throw decode_errors::invalid_length(0, kTuple2);
  // The first member is taken to lie at the very start of the pair, so the pair's own address is
  // its address; only the second needs an offset.
  ops.first->read_content(pair, std::move(items[0]), ctx);
  if (items.size() < 2) throw decode_errors::invalid_length(1, kTuple2);
  ops.second->read_content(at(pair, ops.second_offset), std::move(items[1]), ctx);
  // Three items end in "invalid length 3, expected 2 elements in sequence".
  content_seq::end(2, items.size() - 2);
}

void read_pair(nlohmann::json&& v, void* pair, const PairOps& ops, ReadCtx& ctx) {
  if (value::kind(v) != value::Kind::array) wrong_kind(v, ctx, kTuple2);
  DepthGuard guard(ctx);
  const std::size_t n = value::size(v);
  if (n == 0) throw decode_errors::invalid_length(0, kTuple2);
  ops.first->read_value(pair, std::move(value::at(v, 0)), ctx);
  if (n < 2) throw decode_errors::invalid_length(1, kTuple2);
  ops.second->read_value(at(pair, ops.second_offset), std::move(value::at(v, 1)), ctx);
  // The wording differs from that of the Content reader: three elements give "invalid length 3,
  // expected fewer elements in array". Both members have been read by then, so an error inside
  // them comes first.
  if (n > 2) throw decode_errors::invalid_length(n, kFewerInArray);
}

void read_pair(TextReader& r, void* pair, const PairOps& ops, ReadCtx& ctx) {
  if (r.peek() != '[') r.invalid_type(kTuple2, ctx.options.flavor);
  text_array(r, [&] {
    bool first = true;
    if (!r.next_element(first)) throw decode_errors::invalid_length(0, kTuple2);
    ops.first->read_text(pair, r, ctx);
    if (!r.next_element(first)) throw decode_errors::invalid_length(1, kTuple2);
    // The body stops after the second element and does not ask for a third; whatever comes before
    // the closing bracket is left to text_array.
    ops.second->read_text(at(pair, ops.second_offset), r, ctx);
  });
}

void write_pair(const void* pair, const PairOps& ops, TextWriter& w) {
  w.begin_array();
  ops.first->write_text(pair, w);
  ops.second->write_text(at(pair, ops.second_offset), w);
  w.end_array();
}

void write_pair(const void* pair, const PairOps& ops, nlohmann::json& out) {
  // Room for both elements is reserved at once, so the second push does not move the first.
  value::set_array(out, 2);
  ops.first->write_value(pair, value::push(out));
  ops.second->write_value(at(pair, ops.second_offset), value::push(out));
}

}  // namespace tavmir_serde::detail
