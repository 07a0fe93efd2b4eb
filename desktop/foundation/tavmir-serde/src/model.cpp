// The generic readers and writers of records and enums, driven by their tables.

#include "tavmir_serde/model.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "tavmir_serde/define.hpp"

namespace tavmir_serde {

namespace {

constexpr std::string_view kVariantIdentifier = "variant identifier";
constexpr std::string_view kFewerInArray = "fewer elements in array";

// These three compare plain ASCII ranges and not the locale, so names come out the same on each
// machine and the bytes of non-ASCII UTF-8 letters pass unchanged.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string s) {
  for (auto& c : s) c = to_upper(c);
  return s;
}

// Underscores are dropped and the letter after each is raised: "user_id" gives "UserId". Since cap
// starts true and repeated underscores just set it again, "_x" gives "X" and "a__b" gives "AB".
std::string pascal_from_snake(std::string_view s) {
  std::string out;
  bool cap = true;
  for (char c : s) {
    if (c == '_') {
      cap = true;
    } else if (cap) {
      out += to_upper(c);
      cap = false;
    } else {
      out += c;
    }
  }
  return out;
}

// Each capital after the first character starts a new word, so "FooBar" gives "foo_bar". Runs of
// capitals are not kept together: "HTTPServer" gives "h_t_t_p_server".
std::string snake_from_pascal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && is_upper(s[i])) out += '_';
    out += to_lower(s[i]);
  }
  return out;
}

// The product wraps modulo 2^64, which is well defined for unsigned integers. Bytes are read as
// unsigned char so that those above 127 are not sign-extended into the upper bits. NameIndex fills
// and searches its table with this one function, so both sides stay in step.
std::uint64_t hash_name(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Which fields an object has set so far.
class SeenSet {
 public:
  // Up to 256 fields fit in the inline words and need no allocation. Beyond that the count is
  // rounded up to whole words: 257 fields take (257 + 63) / 64 = 5 words, all zero at first.
  explicit SeenSet(std::size_t n) {
    if (n > kInline * 64) heap_.assign((n + 63) / 64, 0);
  }
  // Field 70 lives in word 1, bit 6. There is no bounds check, so the index must be below the
  // count given to the constructor.
  bool test(std::size_t i) const { return (words()[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { words()[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  static constexpr std::size_t kInline = 4;
  // An empty heap_ means the inline words are in use. This holds because heap_ is sized in the
  // constructor and not changed later; growing it afterwards would lose the bits already set
  // inline.
  std::uint64_t* words() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const std::uint64_t* words() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  std::array<std::uint64_t, kInline> inline_{};
  std::vector<std::uint64_t> heap_;
};

// The tables describe fields by byte offset, so obj must point to an object of exactly the type
// the table was made for; nothing here can check that.
char* at(void* obj, std::size_t offset) { return static_cast<char*>(obj) + offset; }
const char* at(const void* obj, std::size_t offset) { return static_cast<const char*>(obj) + offset; }

// An absent key or element gives none or the default, also for a field that a fresh
// record starts at another value.
void absent(const FieldInfo& f, void* obj) {
  // Without a reset function the field keeps the value it already has.
  if (f.reset != nullptr) f.reset(at(obj, f.offset));
}

// Must run after the last key has been read, since it overwrites fields not marked as seen. It
// goes in table order, so with several required fields absent the first one in the table is named
// in the error, and optional fields before it have been reset by then.
void check_missing(const RecordInfo& info, const SeenSet& seen, void* obj) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (seen.test(i)) continue;
    if (!info.fields[i].key_optional) throw decode_errors::missing_field(info.fields[i].wire);
    absent(info.fields[i], obj);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Names

std::string rename_field(std::string_view name, RenameRule rule) {
  switch (rule) {
    // Field names are expected in snake_case already, so these rules return them untouched. The
    // lowercase rule does not lower letters either: a field written "userID" stays "userID".
    case RenameRule::none:
    case RenameRule::lowercase:
    case RenameRule::snake_case:
      return std::string(name);
    case RenameRule::uppercase:
    case RenameRule::screaming_snake_case:
      return upper(std::string(name));
    case RenameRule::pascal_case:
      return pascal_from_snake(name);
    // Goes by way of PascalCase and then lowers the first letter: "user_id" becomes "UserId" and
    // then "userId". The empty test protects s[0] for a name that is empty or made of underscores
    // alone.
    case RenameRule::camel_case: {
      std::string s = pascal_from_snake(name);
      if (!s.empty()) s[0] = to_lower(s[0]);
      return s;
    }
    case RenameRule::kebab_case: {
      std::string s(name);
      for (auto& c : s) {
        if (c == '_') c = '-';
      }
      return s;
    }
    case RenameRule::screaming_kebab_case:
      // Built on the kebab rule, so the two agree on word breaks: "user_id" becomes "user-id" and
      // then "USER-ID".
      return upper(rename_field(name, RenameRule::kebab_case));
  }
  return std::string(name);
}

// Variant names are expected in PascalCase, the reverse of fields, so here it is the snake and
// kebab rules that must find the word breaks. "FooBar" gives "fooBar", "foo_bar", "FOO_BAR" or
// "foo-bar" by rule.
std::string rename_variant(std::string_view name, RenameRule rule) {
  switch (rule) {
    case RenameRule::none:
    case RenameRule::pascal_case:
      return std::string(name);
    // Word breaks are lost here: "FooBar" and "Foobar" both become "foobar". EnumInfo::finish
    // refuses an enum in which two variants end up with one wire name.
    case RenameRule::lowercase: {
      std::string s(name);
      for (auto& c : s) c = to_lower(c);
      return s;
    }
    case RenameRule::uppercase:
      return upper(std::string(name));
    case RenameRule::camel_case: {
      std::string s(name);
      if (!s.empty()) s[0] = to_lower(s[0]);
      return s;
    }
    case RenameRule::snake_case:
      return snake_from_pascal(name);
    case RenameRule::screaming_snake_case:
      return upper(snake_from_pascal(name));
    case RenameRule::kebab_case: {
      std::string s = snake_from_pascal(name);
      for (auto& c : s) {
        if (c == '_') c = '-';
      }
      return s;
    }
    case RenameRule::screaming_kebab_case:
      return upper(rename_variant(name, RenameRule::kebab_case));
  }
  return std::string(name);
}

// The index keeps views, not copies, so the strings behind them must neither move nor change while
// it is used. Clearing slots_ first lets an index be built again, even from a large set of names
// to a small one.
void NameIndex::build(std::vector<std::string_view> names) {
  names_ = std::move(names);
  slots_.clear();
  // Up to eight names get no table; find sees the empty slots_ and compares them one by one.
  if (names_.size() <= 8) return;
  // The size is a power of two so that masking can replace a division, and at least twice the
  // number of names. With 9 names, 16 is less than 18, so the table gets 32 slots and a mask of
  // 31. At least half the slots stay at -1, which is what ends the probing loops.
  std::size_t size = 16;
  while (size < names_.size() * 2) size *= 2;
  mask_ = size - 1;
  slots_.assign(size, -1);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // A taken slot sends the name on to the next, wrapping at the end of the table. Equal names
    // start at the same slot and are stored in order, so find meets the lowest index first; the
    // duplicate checks in both finish methods depend on that.
    std::uint64_t h = hash_name(names_[i]) & mask_;
    while (slots_[h] >= 0) h = (h + 1) & mask_;
    slots_[h] = static_cast<std::int32_t>(i);
  }
}

// Gives the position in the list passed to build, or -1 when the name is not there. Length is
// compared before the bytes, so memcmp reads no further than the stored name.
std::ptrdiff_t NameIndex::find(std::string_view s) const noexcept {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i].size() == s.size() && std::memcmp(names_[i].data(), s.data(), s.size()) == 0) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }
  std::uint64_t h = hash_name(s) & mask_;
  // An empty slot proves the name absent, because build would have used it before moving on and
  // names are not removed one at a time.
  while (slots_[h] >= 0) {
    const std::string_view n = names_[static_cast<std::size_t>(slots_[h])];
    if (n.size() == s.size() && std::memcmp(n.data(), s.data(), s.size()) == 0) return slots_[h];
    h = (h + 1) & mask_;
  }
  return -1;
}


// Derives what the readers and writers look up later, so it must run after the fields, wire names
// and tag are settled. Adding, renaming or moving fields afterwards leaves the index, the key
// order and the element count out of date.
void RecordInfo::finish() {
  switch (kind) {
    case Kind::record:
      expecting = "struct " + name;
      break;
    case Kind::struct_variant:
      expecting = "struct variant " + name;
      break;
    case Kind::tuple_variant:
      expecting = "tuple variant " + name;
      break;
  }
  counted = decode_errors::with_elements(expecting, fields.size());
  std::vector<std::string_view> names;
  for (const auto& f : fields) names.push_back(f.wire);
  index.build(names);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // find returns the first field with a given name. If fields 1 and 3 share one, looking up
    // field 3's name yields 1, and the mismatch exposes the clash.
    if (index.find(fields[i].wire) != static_cast<std::ptrdiff_t>(i)) {
      detail::bad_description(name, "two fields share the wire name " + fields[i].wire);
    }
  }
  for (auto& f : fields) {
    // The escaped key is made once here and reused for each record written. Clearing first keeps a
    // second finish from appending the key to itself.
    f.wire_text.clear();
    append_json_string(f.wire_text, f.wire);
  }
  by_wire.resize(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) by_wire[i] = static_cast<std::uint32_t>(i);
  // Sorts positions, not fields, since the table's order also fixes how arrays are read. For the
  // wire names "b", "a", "c" the result is 1, 0, 2. The comparison is by byte, the same one
  // write_fields_in_key_order uses to place the tag.
  std::sort(by_wire.begin(), by_wire.end(), [&](std::uint32_t a, std::uint32_t b) { return fields[a].wire < fields[b].wire; });
  // A field named like the tag would leave no single place for that key, so such a record is
  // written by the ordinary path in write_record instead.
  tag_in_key_order = tag.empty() || match(tag) < 0;
}

void EnumInfo::finish() {
  expecting = (tagging == Tagging::internal ? "internally tagged enum " : "enum ") + name;
  // For three variants the text reads "variant index 0 <= i < 3". It is used where a numeric tag
  // or variant is out of range.
  index_expecting = "variant index 0 <= i < " + std::to_string(variants.size());
  // wire_names holds views into the variants' own strings, so the variants must stay in place
  // after this. The list is emptied first so that a second finish does not double it.
  wire_names.clear();
  for (auto& v : variants) {
    wire_names.push_back(v.wire);
    v.unit_expecting = "unit variant " + name + "::" + v.name;
  }
  // The list is passed by copy, because match still needs it to name the known variants in its
  // error.
  index.build(wire_names);
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (index.find(variants[i].wire) != static_cast<std::ptrdiff_t>(i)) {
      detail::bad_description(name, "two variants share the wire name " + variants[i].wire);
    }
  }
  // With the other tagging the variant's name is the sole key of its object, so there is no key
  // order to work out.
  if (tagging != Tagging::internal) return;
  for (auto& v : variants) {
    const RecordInfo* fields = v.kind == VariantKind::struct_   ? v.fields
                               : v.kind == VariantKind::newtype ? v.payload_record()
                                                                : nullptr;
    // Units and tuples have no record here and get false. For units that costs nothing, as the
    // text reader and the sorted writer both handle them before looking at this flag.
    v.tag_in_key_order = fields != nullptr && fields->match(tag) < 0;
  }
}

// Unlike the search in the index, this throws on an unknown name, so callers can use the result as
// a position in variants without testing it.
std::size_t EnumInfo::match(std::string_view wire) const {
  auto i = index.find(wire);
  if (i < 0) throw decode_errors::unknown_variant(wire, wire_names);
  return static_cast<std::size_t>(i);
}

// ---------------------------------------------------------------------------------------
// Records from the buffered tree

void read_record(Content&& c, const RecordInfo& info, void* obj, ReadCtx& ctx) {
  // A newtype record is transparent: its one field is read from the whole node, with no object or
  // array around it. The table must therefore hold a field at position 0.
  if (info.newtype) {
    info.fields[0].ops->read_content(at(obj, info.fields[0].offset), std::move(c), ctx);
    return;
  }
  const auto& fields = info.fields;
  const std::size_t n = fields.size();
  switch (c.kind()) {
    case Content::Kind::object: {
      DepthGuard guard(ctx);
      SeenSet seen(n);
      // Values go straight into obj as their keys are met, in whatever order the input has them.
      // If a later entry fails, the fields read before it keep their new values, so after an error
      // obj should be treated as partly filled.
      for (auto& e : c.as_object()) {
        const auto i = info.match(e.key);
        if (i < 0) continue;  // released with the node
        const auto& f = fields[static_cast<std::size_t>(i)];
        // Tested before reading, so a repeated key fails without overwriting the value the first
        // one gave.
        if (seen.test(static_cast<std::size_t>(i))) throw decode_errors::duplicate_field(f.wire);
        seen.set(static_cast<std::size_t>(i));
        f.ops->read_content(at(obj, f.offset), std::move(e.value), ctx);
      }
      check_missing(info, seen, obj);
      return;
    }
    case Content::Kind::array: {
      DepthGuard guard(ctx);
      auto& items = c.as_array();
      std::size_t taken = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& f = fields[i];
        // Elements are matched to fields by position. With three fields and two items, the third
        // field is reset if it is element_optional; otherwise the error reports a length of 2. The
        // loop goes on after the items run out because several trailing fields may be optional.
        if (taken == items.size()) {
          if (f.element_optional) {
            absent(f, obj);
            continue;
          }
          throw decode_errors::invalid_length(i, info.counted);
        }
        f.ops->read_content(at(obj, f.offset), std::move(items[taken++]), ctx);
      }
      // Passes on how many items were used and how many are left over: five items for three fields
      // give 3 and 2.
      content_seq::end(taken, items.size() - taken);
      return;
    }
    default:
      throw decode_errors::invalid_type(ctx.found(c), info.expecting);
  }
}

// ---------------------------------------------------------------------------------------
// Records from a JSON value (keys met in ascending order; no key can repeat)

void read_record(nlohmann::json&& v, const RecordInfo& info, void* obj, ReadCtx& ctx) {
  if (info.newtype) {
    info.fields[0].ops->read_value(at(obj, info.fields[0].offset), std::move(v), ctx);
    return;
  }
  const auto& fields = info.fields;
  const std::size_t n = fields.size();
  switch (value::kind(v)) {
    case value::Kind::object: {
      DepthGuard guard(ctx);
      SeenSet seen(n);
      // Each item is moved out as it is read, so v is left with emptied values and should not be
      // used again. Keys without a matching field are passed over, as in the buffered form.
      value::for_each_entry(v, [&](const std::string& key, nlohmann::json& item) {
        const auto i = info.match(key);
        if (i < 0) return;
        const auto& f = fields[static_cast<std::size_t>(i)];
        if (seen.test(static_cast<std::size_t>(i))) throw decode_errors::duplicate_field(f.wire);
        seen.set(static_cast<std::size_t>(i));
        f.ops->read_value(at(obj, f.offset), std::move(item), ctx);
      });
      check_missing(info, seen, obj);
      return;
    }
    case value::Kind::array: {
      DepthGuard guard(ctx);
      const std::size_t size = value::size(v);
      std::size_t taken = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& f = fields[i];
        if (taken == size) {
          if (f.element_optional) {
            absent(f, obj);
            continue;
          }
          throw decode_errors::invalid_length(i, info.counted);
        }
        f.ops->read_value(at(obj, f.offset), std::move(value::at(v, taken++)), ctx);
      }
      // The error gives the full size of the array and not the surplus: five elements for three
      // fields report a length of 5.
      if (taken < size) throw decode_errors::invalid_length(size, kFewerInArray);
      return;
    }
    default:
      throw decode_errors::invalid_type(ctx.found(v), info.expecting);
  }
}

// ---------------------------------------------------------------------------------------
// Records from JSON text

namespace {

// The entries of a record; a key equal to `reserved` (an enum's tag read before them) is a
// duplicate of it.
void read_record_entries_beside(TextReader& r, const RecordInfo& info, void* obj, ReadCtx& ctx, bool first,
                                std::string_view reserved) {
  const auto& fields = info.fields;
  SeenSet seen(fields.size());
  // The key is a view that may rest on scratch, so it has to be used before the next parse_key
  // call.
  std::string scratch;
  while (r.next_key(first)) {
    const std::string_view key = r.parse_key(scratch);
    const auto i = info.match(key);
    if (i < 0) {
      // The reserved key is compared after the fields have had their chance to match, so the
      // caller must make sure that no field carries that name. read_internal_tag_first does so by
      // asking for tag_in_key_order.
      if (!reserved.empty() && key == reserved) throw decode_errors::duplicate_field(reserved);
      // An ignored entry must still be consumed, colon and value, or the next call to next_key
      // would start in the middle of it.
      r.parse_colon();
      r.skip_value();
      continue;
    }
    const auto& f = fields[static_cast<std::size_t>(i)];
    if (seen.test(static_cast<std::size_t>(i))) throw decode_errors::duplicate_field(f.wire);
    seen.set(static_cast<std::size_t>(i));
    r.parse_colon();
    f.ops->read_text(at(obj, f.offset), r, ctx);
  }
  check_missing(info, seen, obj);
}

}  // namespace

// The empty view means that no key is reserved. Pass first as true when no entry of the object has
// been read yet, and false to go on after one.
void read_record_entries(TextReader& r, const RecordInfo& info, void* obj, ReadCtx& ctx, bool first) {
  read_record_entries_beside(r, info, obj, ctx, first, {});
}

void read_record(TextReader& r, const RecordInfo& info, void* obj, ReadCtx& ctx) {
  if (info.newtype) {
    info.fields[0].ops->read_text(at(obj, info.fields[0].offset), r, ctx);
    return;
  }
  const auto& fields = info.fields;
  const std::size_t n = fields.size();
  const int c = r.peek();
  if (c == '{') {
    detail::text_object(r, [&] { read_record_entries(r, info, obj, ctx, true); });
  } else if (c == '[') {
    detail::text_array(r, [&] {
      bool first = true;
      // Once next_element has said that the array is over it must not be asked again, so ended
      // remembers it. For [1] and three fields, the second field sees the end and the third goes
      // directly to its default or to the length error.
      bool ended = false;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& f = fields[i];
        if (ended || !r.next_element(first)) {
          ended = true;
          if (f.element_optional) {
            absent(f, obj);
            continue;
          }
          throw decode_errors::invalid_length(i, info.counted);
        }
        f.ops->read_text(at(obj, f.offset), r, ctx);
      }
    });
  } else {
    r.invalid_type(info.expecting, ctx.options.flavor);
  }
}

// ---------------------------------------------------------------------------------------
// Record writers

namespace {

// A field's value: the common leaves written here (as their Serde writers write them), the
// rest through the field's type.
void write_field_value(const FieldInfo& f, const void* p, TextWriter& w) {
  // The casts are unchecked, so a field's leaf must name its exact C++ type; a field of another
  // width marked i32 would be read wrongly. Leaf::none is the choice for any type not listed.
  switch (f.leaf) {
    case Leaf::string:
      w.string(*static_cast<const std::string*>(p));
      return;
    case Leaf::f64:
      w.f64(*static_cast<const double*>(p));
      return;
    case Leaf::boolean:
      w.boolean(*static_cast<const bool*>(p));
      return;
    case Leaf::i32:
      w.i64(*static_cast<const std::int32_t*>(p));
      return;
    case Leaf::u32:
      w.u64(*static_cast<const std::uint32_t*>(p));
      return;
    case Leaf::optional_string:
      // An empty optional is written as null, and its key has already been written by then.
      // Leaving the key out altogether is decided earlier, by the field's skip function.
      if (const auto& v = *static_cast<const std::optional<std::string>*>(p)) {
        w.string(*v);
      } else {
        w.null();
      }
      return;
    case Leaf::optional_f64:
      if (const auto& v = *static_cast<const std::optional<double>*>(p)) {
        w.f64(*v);
      } else {
        w.null();
      }
      return;
    case Leaf::optional_bool:
      if (const auto& v = *static_cast<const std::optional<bool>*>(p)) {
        w.boolean(*v);
      } else {
        w.null();
      }
      return;
    case Leaf::none:
      break;
  }
  f.ops->write_text(p, w);
}

}  // namespace

// Writes entries without the surrounding braces, so that write_record and write_enum can put a tag
// into the same object first. The caller must have opened the object and must close it.
void write_record_fields(const void* obj, const RecordInfo& info, TextWriter& w) {
  for (const auto& f : info.fields) {
    const void* p = at(obj, f.offset);
    // Has to come before the key: once a key is out, a value must follow.
    if (f.skip != nullptr && f.skip(p)) continue;
    w.key(f.wire, f.wire_text);
    write_field_value(f, p, w);
  }
}

namespace {

// The object of `info`'s fields (and the tag with its value, when there is one) in byte order
// of their keys, so that the value_order style need not reorder them afterwards.
void write_fields_in_key_order(const void* obj, const RecordInfo& info, std::string_view tag,
                               std::string_view tag_value, TextWriter& w) {
  // The writer is told that the keys come sorted, so the loop must keep that promise: fields
  // follow by_wire and the tag is slipped in between.
  w.begin_sorted_object();
  bool tag_written = tag.empty();
  for (const std::uint32_t i : info.by_wire) {
    const FieldInfo& f = info.fields[i];
    // With the tag "type" and the fields "id" and "value", the keys come out as id, type, value.
    // This stands before the skip test so that the tag gets its place even when the field that
    // follows it is left out.
    if (!tag_written && tag < std::string_view(f.wire)) {
      w.key(tag);
      w.string(tag_value);
      tag_written = true;
    }
    const void* p = at(obj, f.offset);
    if (f.skip != nullptr && f.skip(p)) continue;
    w.key(f.wire, f.wire_text);
    write_field_value(f, p, w);
  }
  // Reached with the tag still pending when it sorts after each field, or when the record has no
  // fields at all.
  if (!tag_written) {
    w.key(tag);
    w.string(tag_value);
  }
  w.end_object();
}

}  // namespace

void write_record(const void* obj, const RecordInfo& info, TextWriter& w) {
  if (info.newtype) {
    info.fields[0].ops->write_text(at(obj, info.fields[0].offset), w);
    return;
  }
  // Sorting while writing is possible when no field shares the tag's name; otherwise the general
  // path below is used even in this style.
  if (w.style() == TextWriter::Style::value_order && info.tag_in_key_order) {
    write_fields_in_key_order(obj, info, info.tag, info.name, w);
    return;
  }
  w.begin_object();
  // A tagged record carries its own name as the tag's value, ahead of the fields. In an enum
  // variant the tag comes from the enum instead, which is why write_enum calls write_record_fields
  // for internally tagged bodies.
  if (!info.tag.empty()) {
    w.key(info.tag);
    w.string(info.name);
  }
  write_record_fields(obj, info, w);
  w.end_object();
}

void write_record_fields(const void* obj, const RecordInfo& info, nlohmann::json& object) {
  for (const auto& f : info.fields) {
    const void* p = at(obj, f.offset);
    if (f.skip != nullptr && f.skip(p)) continue;
    // insert hands back the slot for the key and the field's writer fills it. The skip test must
    // precede it, or a skipped field would leave an entry behind.
    f.ops->write_value(p, value::insert(object, f.wire));
  }
}

void write_record(const void* obj, const RecordInfo& info, nlohmann::json& out) {
  if (info.newtype) {
    info.fields[0].ops->write_value(at(obj, info.fields[0].offset), out);
    return;
  }
  // out must become an object before anything is inserted; both the tag and the fields go into it
  // by key.
  value::set_object(out);
  if (!info.tag.empty()) value::set_string(value::insert(out, info.tag), info.name);
  write_record_fields(obj, info, out);
}

// ---------------------------------------------------------------------------------------
// Enums: tags

std::size_t variant_from_content(Content&& tag, const EnumInfo& info, ReadCtx& ctx) {
  switch (tag.kind()) {
    case Content::Kind::string:
      return info.match(tag.as_string());
    case Content::Kind::u64:
      // With index_tags on and three variants, 2 selects the last one and 3 is an invalid value.
      // With it off, a number falls through to the invalid type error like any other wrong kind.
      if (ctx.options.index_tags) {
        if (tag.as_u64() >= info.variants.size()) {
          throw decode_errors::invalid_value(found::integer(tag.as_u64()), info.index_expecting);
        }
        return static_cast<std::size_t>(tag.as_u64());
      }
      [[fallthrough]];
    default:
      throw decode_errors::invalid_type(ctx.found(tag), kVariantIdentifier);
  }
}

// Stricter than the buffered form: a number is refused here whatever index_tags says.
std::size_t variant_from_value(nlohmann::json&& tag, const EnumInfo& info, ReadCtx& ctx) {
  if (value::kind(tag) != value::Kind::string) throw decode_errors::invalid_type(ctx.found(tag), kVariantIdentifier);
  return info.match(value::string_ref(tag));
}

namespace {

std::size_t variant_from_text(TextReader& r, const EnumInfo& info, ReadCtx& ctx) {
  // Checked before parsing, so a tag such as 5 is an invalid type and not a syntax error. The name
  // is looked up inside text_fix too, which puts an unknown variant through the same error
  // handling as a parse error.
  if (r.peek() != '"') r.invalid_type(kVariantIdentifier, ctx.options.flavor);
  std::string scratch;
  return detail::text_fix(r, [&] { return info.match(r.parse_key(scratch)); });
}

}  // namespace

// Splits a tagged node into the variant's position and the same node without its tag. The body can
// then be read as if the tag had never stood there, so its field names and array positions need no
// allowance for it.
std::pair<std::size_t, Content> read_tag(Content&& c, const EnumInfo& info, ReadCtx& ctx) {
  switch (c.kind()) {
    case Content::Kind::object: {
      auto& entries = c.as_object();
      std::optional<std::size_t> variant;
      std::size_t tag_at = 0;
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].key != info.tag) continue;
        // The scan goes on after the tag is found so that a second one is noticed. Holding the
        // variant in an optional keeps "not found yet" apart from variant 0.
        if (variant) throw decode_errors::duplicate_field(info.tag);
        variant = variant_from_content(std::move(entries[k].value), info, ctx);
        tag_at = k;
      }
      if (!variant) throw decode_errors::missing_field(info.tag);
      // Erased after the loop, since erasing inside it would shift the entries still to be
      // visited. The entry's value has been moved from by now, so it must not stay in the body.
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(tag_at));
      return {*variant, std::move(c)};
    }
    case Content::Kind::array: {
      auto& items = c.as_array();
      if (items.empty()) throw decode_errors::missing_field(info.tag);
      // In array form the tag is the first element: ["a", 1, 2] yields the variant "a" and the
      // body [1, 2].
      std::size_t variant = variant_from_content(std::move(items[0]), info, ctx);
      items.erase(items.begin());
      return {variant, std::move(c)};
    }
    default:
      throw decode_errors::invalid_type(ctx.found(c), info.expecting);
  }
}

namespace model_de {

// An object is accepted whatever entries it holds. An array is handed over as zero items used and
// all its items left over.
void unit_variant_from_content(Content&& body, std::string_view enum_name, std::string_view variant_name,
                               ReadCtx& ctx) {
  switch (body.kind()) {
    case Content::Kind::object:
      return;
    case Content::Kind::array:
      content_seq::end(0, body.as_array().size());
      return;
    default:
      throw decode_errors::invalid_type(ctx.found(body),
                                        "unit variant " + std::string(enum_name) + "::" + std::string(variant_name));
  }
}

}  // namespace model_de

namespace {

// The body of an internally tagged variant, always from the buffered tree.
void read_internal_body(Content&& body, const EnumInfo& info, std::size_t i, void* obj, ReadCtx& ctx) {
  const VariantInfo& v = info.variants[i];
  if (v.undeclared) {
    // Its fields are not known yet: failing is better than reading it as empty.
    throw decode_errors::custom("the fields of struct variant " + info.name + "::" + v.name +
                                " (\"" + v.wire + "\") are not declared yet");
  }
  // Makes the variant live in obj before its body is read, since the readers fill an existing
  // object through data. It follows the undeclared check, so that error leaves obj untouched,
  // while a failure further down leaves it holding the new variant.
  void* data = info.emplace(obj, i);
  switch (v.kind) {
    case VariantKind::unit:
      switch (body.kind()) {
        case Content::Kind::object:
          return;
        case Content::Kind::array:
          content_seq::end(0, body.as_array().size());
          return;
        default:
          throw decode_errors::invalid_type(ctx.found(body), v.unit_expecting);
      }
    case VariantKind::struct_:
    // Both kinds are described by a record, and read_record chooses between keys and positions by
    // the kind of the body, so a struct variant may also arrive as an array.
    case VariantKind::tuple:
      read_record(std::move(body), *v.fields, data, ctx);
      return;
    case VariantKind::newtype:
      // The payload's type sees the body with the tag already taken out and decides for itself
      // which forms it accepts.
      v.payload->read_content(at(data, v.payload_offset), std::move(body), ctx);
      return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Enums from the buffered tree

void read_enum(Content&& c, const EnumInfo& info, void* obj, ReadCtx& ctx) {
  if (info.tagging == Tagging::internal) {
    auto [i, body] = read_tag(std::move(c), info, ctx);
    read_internal_body(std::move(body), info, i, obj, ctx);
    return;
  }
  // Stays null when the input names a variant without a body, as a string or an index. The switch
  // further down relies on this to tell "A" from {"A": null}.
  Content* body = nullptr;
  std::size_t i = 0;
  switch (c.kind()) {
    case Content::Kind::string:
      i = info.match(c.as_string());
      break;
    case Content::Kind::u64:
      // A bare number names a variant when index_variants is on. This option is separate from
      // index_tags, which governs the tags of internally tagged enums.
      if (!ctx.options.index_variants) throw decode_errors::invalid_type(ctx.found(c), "string or map");
      if (c.as_u64() >= info.variants.size()) {
        throw decode_errors::invalid_value(found::integer(c.as_u64()), info.index_expecting);
      }
      i = static_cast<std::size_t>(c.as_u64());
      break;
    case Content::Kind::object: {
      auto& entries = c.as_object();
      // The one key is the variant's name, so both {} and an object with two keys are refused
      // before any name is looked up.
      if (entries.size() != 1) throw decode_errors::invalid_value(found::map, "map with a single key");
      i = info.match(entries[0].key);
      body = &entries[0].value;
      break;
    }
    default:
      throw decode_errors::invalid_type(ctx.found(c), "string or map");
  }
  const VariantInfo& v = info.variants[i];
  // The variant is switched before its body is checked, so a body of the wrong kind throws with
  // obj already changed.
  void* data = info.emplace(obj, i);
  switch (v.kind) {
    case VariantKind::unit:
      // A unit variant may be written as "A" or as {"A": null}; any other body is refused.
      if (body != nullptr && !body->is_null()) throw decode_errors::invalid_type(ctx.found(*body), "unit");
      return;
    case VariantKind::newtype:
      if (body == nullptr) throw decode_errors::invalid_type(found::unit_variant, "newtype variant");
      v.payload->read_content(at(data, v.payload_offset), std::move(*body), ctx);
      return;
    case VariantKind::struct_:
      if (body == nullptr) throw decode_errors::invalid_type(found::unit_variant, "struct variant");
      // read_record would refuse other kinds as well, but with the record's own wording; testing
      // here makes the error name a struct variant.
      if (!body->is_object() && !body->is_array()) throw decode_errors::invalid_type(ctx.found(*body), "struct variant");
      read_record(std::move(*body), *v.fields, data, ctx);
      return;
    case VariantKind::tuple:
      if (body == nullptr) throw decode_errors::invalid_type(found::unit_variant, "tuple variant");
      if (!body->is_array()) throw decode_errors::invalid_type(ctx.found(*body), "tuple variant");
      read_record(std::move(*body), *v.fields, data, ctx);
      return;
  }
}

// ---------------------------------------------------------------------------------------
// Enums from a JSON value

void read_enum(nlohmann::json&& j, const EnumInfo& info, void* obj, ReadCtx& ctx) {
  if (info.tagging == Tagging::internal) {
    // The tag is read from the value (a string only); the rest is gathered into a buffered
    // tree, from which the variant is read.
    std::size_t i = 0;
    // Filled without the tag, as read_internal_body expects. No test for a second tag is needed,
    // because an nlohmann object cannot hold one key twice.
    Content body;
    switch (value::kind(j)) {
      case value::Kind::object: {
        bool tagged = false;
        Content::Object rest;
        rest.reserve(cautious_reserve<Content::Entry>(value::size(j)));
        value::for_each_entry(j, [&](const std::string& key, nlohmann::json& item) {
          if (key == info.tag) {
            i = variant_from_value(std::move(item), info, ctx);
            tagged = true;
          } else {
            rest.push_back(Content::Entry{key, value::to_content(std::move(item))});
          }
        });
        if (!tagged) throw decode_errors::missing_field(info.tag);
        body = Content::object(std::move(rest));
        break;
      }
      case value::Kind::array: {
        const std::size_t n = value::size(j);
        if (n == 0) throw decode_errors::missing_field(info.tag);
        i = variant_from_value(std::move(value::at(j, 0)), info, ctx);
        Content::Array rest;
        rest.reserve(cautious_reserve<Content>(n - 1));
        // Starts at 1 because element 0 was the tag and has been moved from.
        for (std::size_t k = 1; k < n; ++k) rest.push_back(value::to_content(std::move(value::at(j, k))));
        body = Content::array(std::move(rest));
        break;
      }
      default:
        throw decode_errors::invalid_type(ctx.found(j), info.expecting);
    }
    read_internal_body(std::move(body), info, i, obj, ctx);
    return;
  }

  nlohmann::json* body = nullptr;
  std::size_t i = 0;
  switch (value::kind(j)) {
    case value::Kind::string:
      i = info.match(value::string_ref(j));
      break;
    case value::Kind::object: {
      if (value::size(j) != 1) throw decode_errors::invalid_value(found::map, "map with a single key");
      auto [key, item] = value::single_entry(j);
      i = info.match(*key);
      body = item;
      break;
    }
    default:
      throw decode_errors::invalid_type(ctx.found(j), "string or map");
  }
  const VariantInfo& v = info.variants[i];
  void* data = info.emplace(obj, i);
  switch (v.kind) {
    case VariantKind::unit:
      if (body != nullptr && value::kind(*body) != value::Kind::null) {
        throw decode_errors::invalid_type(ctx.found(*body), "unit");
      }
      return;
    case VariantKind::newtype:
      if (body == nullptr) throw decode_errors::invalid_type(found::unit_variant, "newtype variant");
      v.payload->read_value(at(data, v.payload_offset), std::move(*body), ctx);
      return;
    case VariantKind::struct_:
      if (body == nullptr) throw decode_errors::invalid_type(found::unit_variant, "struct variant");
      // An array is not accepted as a struct body here, although the buffered reader above takes
      // one.
      if (value::kind(*body) != value::Kind::object) {
        throw decode_errors::invalid_type(ctx.found(*body), "struct variant");
      }
      read_record(std::move(*body), *v.fields, data, ctx);
      return;
    case VariantKind::tuple:
      if (body == nullptr) throw decode_errors::invalid_type(found::unit_variant, "tuple variant");
      if (value::kind(*body) != value::Kind::array) throw decode_errors::invalid_type(ctx.found(*body), "tuple variant");
      // An empty array is refused here, so it does not reach read_record, which would accept it if
      // each element were optional.
      if (value::size(*body) == 0) throw decode_errors::invalid_type(found::null(ctx.options.flavor), v.fields->expecting);
      read_record(std::move(*body), *v.fields, data, ctx);
      return;
  }
}

// ---------------------------------------------------------------------------------------
// Enums from JSON text

namespace {

// An internally tagged object whose tag comes first, as our compact writer makes it (every
// message between processes): the variant is known before its fields, which are read
// straight from the text into it. False, with the reader where it was, for any other form.
bool read_internal_tag_first(TextReader& r, const EnumInfo& info, void* obj, ReadCtx& ctx) {
  const auto start = r.mark();
  r.enter();
  bool first = true;
  std::string scratch;
  // An empty object and an object starting with another key both end here. Rewinding matters
  // because the caller starts over from the opening brace.
  if (!r.next_key(first) || r.parse_key(scratch) != info.tag) {
    r.rewind(start);
    return false;
  }
  r.parse_colon();
  const std::size_t i = variant_from_text(r, info, ctx);
  const VariantInfo& v = info.variants[i];
  const RecordInfo* fields = v.kind == VariantKind::struct_                               ? v.fields
                             : v.kind == VariantKind::newtype && v.payload_record != nullptr ? v.payload_record()
                                                                                             : nullptr;
  // Reading straight from the text needs a record that takes its entries by key. A newtype record
  // has no keys of its own, and a field named like the tag could not be told from a repeated tag,
  // so such variants go the buffered way.
  const bool readable = v.kind == VariantKind::unit ||
                        (fields != nullptr && !fields->newtype && v.tag_in_key_order);
  // An undeclared variant is sent back as well, so that read_internal_body raises its one
  // explanatory error.
  if (v.undeclared || !readable) {
    r.rewind(start);
    return false;
  }
  // From here on the function no longer returns false; what goes wrong throws, and read_enum
  // rewinds.
  void* data = info.emplace(obj, i);
  if (v.kind == VariantKind::unit) {
    // Any other entries are allowed beside the tag, as in the buffered form.
    while (r.next_key(first)) {
      if (r.parse_key(scratch) == info.tag) throw decode_errors::duplicate_field(info.tag);
      r.parse_colon();
      r.skip_value();
    }
  } else {
    // first is already false after the tag, so the reader expects a separator before the next key.
    // Passing the tag as reserved makes a second one fail and not pass as an unknown key.
    read_record_entries_beside(r, *fields, v.kind == VariantKind::struct_ ? data : v.payload_record_data(data), ctx,
                               first, info.tag);
  }
  r.leave();
  r.end_map();
  return true;
}

}  // namespace

void read_enum(TextReader& r, const EnumInfo& info, void* obj, ReadCtx& ctx) {
  const int c = r.peek();
  if (info.tagging == Tagging::internal) {
    if (c == '{') {
      // Straight from the text when the tag comes first; any error there is read again the
      // buffered way below, which finds the tag wherever it stands and words the errors as
      // always (a buffered body is also more lenient in places).
      const auto start = r.mark();
      try {
        if (read_internal_tag_first(r, info, obj, ctx)) return;
      } catch (const DecodeError&) {
        // obj may hold a half-read variant at this point. That does no harm to the second attempt,
        // as read_internal_body calls emplace again before it fills anything.
        r.rewind(start);
      }
    }
    std::optional<std::size_t> variant;
    Content body;
    if (c == '{') {
      Content::Object rest;
      detail::text_object(r, [&] {
        bool first = true;
        std::string scratch;
        while (r.next_key(first)) {
          std::string_view key = r.parse_key(scratch);
          if (key == info.tag) {
            // The tag is kept out of rest, so a repeat has to be caught here; read_internal_body
            // could no longer see it.
            if (variant) throw decode_errors::duplicate_field(info.tag);
            r.parse_colon();
            variant = variant_from_text(r, info, ctx);
          } else {
            Content::Entry e;
            e.key.assign(key);
            r.parse_colon();
            // An entry may come before the tag, as in {"x": 1, "type": "a"}, when its target type
            // is still unknown. It is therefore kept as a tree until the variant has been found.
            e.value = r.parse_content();
            rest.push_back(std::move(e));
          }
        }
        if (!variant) throw decode_errors::missing_field(info.tag);
      });
      body = Content::object(std::move(rest));
    } else if (c == '[') {
      Content::Array rest;
      detail::text_array(r, [&] {
        bool first = true;
        if (!r.next_element(first)) throw decode_errors::missing_field(info.tag);
        variant = variant_from_text(r, info, ctx);
        while (r.next_element(first)) rest.push_back(r.parse_content());
      });
      body = Content::array(std::move(rest));
    } else {
      r.invalid_type(info.expecting, ctx.options.flavor);
    }
    // variant is set by now: both branches that get here throw when the tag is missing, and other
    // input was refused above.
    detail::text_fix(r, [&] { read_internal_body(std::move(body), info, *variant, obj, ctx); });
    return;
  }

  if (c == '"') {
    std::size_t i = variant_from_text(r, info, ctx);
    const VariantInfo& v = info.variants[i];
    // A name on its own completes a unit variant, so emplace is all the work there is. The other
    // kinds need a body and go on to the error.
    info.emplace(obj, i);
    std::string_view expected;
    switch (v.kind) {
      case VariantKind::unit:
        return;
      case VariantKind::newtype:
        expected = "newtype variant";
        break;
      case VariantKind::struct_:
        expected = "struct variant";
        break;
      case VariantKind::tuple:
        expected = "tuple variant";
        break;
    }
    DecodeError e = decode_errors::invalid_type(found::unit_variant, expected);
    r.fix_position(e);
    throw e;
  }
  // Input that stops here is reported differently from a wrong character. A number such as 5 is a
  // syntax error in this form, whatever index_variants says.
  if (c == -1) throw r.peek_error(SyntaxCode::eof_while_parsing_value);
  if (c != '{') throw r.peek_error(SyntaxCode::expected_value);

  r.enter();
  try {
    // enter must be matched by leave on both ways out, so the handler calls it too before passing
    // the error on.
    read_enum_entry(r, info, obj, ctx);
  } catch (DecodeError& e) {
    r.leave();
    r.fix_position(e);
    throw;
  }
  r.leave();
  const int end = r.peek();
  if (end == '}') {
    r.eat();
    return;
  }
  // After the single entry just a closing brace will do. In {"A": 1, "B": 2} the comma is met here
  // and gives expected_value, while input that ends early is reported as an unfinished object.
  if (end == -1) throw r.error(SyntaxCode::eof_while_parsing_object);
  throw r.error(SyntaxCode::expected_value);
}

// Reads one name, its colon and its body, leaving the braces to the caller. The reader must stand
// at the name's opening quote.
void read_enum_entry(TextReader& r, const EnumInfo& info, void* obj, ReadCtx& ctx) {
  const std::size_t i = variant_from_text(r, info, ctx);
  r.parse_colon();
  const VariantInfo& v = info.variants[i];
  void* data = info.emplace(obj, i);
  switch (v.kind) {
    case VariantKind::unit:
      if (r.peek() != 'n') r.invalid_type("unit", ctx.options.flavor);
      detail::text_fix(r, [&] { r.parse_null(); });
      break;
    case VariantKind::newtype:
      v.payload->read_text(at(data, v.payload_offset), r, ctx);
      break;
    case VariantKind::struct_:
      read_record(r, *v.fields, data, ctx);
      break;
    case VariantKind::tuple:
      // read_record would also take an object, so a tuple variant has to insist on the bracket
      // itself.
      if (r.peek() != '[') r.invalid_type(v.fields->expecting, ctx.options.flavor);
      read_record(r, *v.fields, data, ctx);
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Enum writers

void write_enum(const void* obj, const EnumInfo& info, TextWriter& w) {
  const std::size_t i = info.current(obj);
  const VariantInfo& v = info.variants[i];
  const void* data = info.data(obj);
  if (info.tagging == Tagging::internal) {
    if (w.style() == TextWriter::Style::value_order) {
      // An object with the tag as its one key is sorted by nature, so it needs no record table.
      if (v.kind == VariantKind::unit) {
        w.begin_sorted_object();
        w.key(info.tag);
        w.string(v.wire);
        w.end_object();
        return;
      }
      if (v.tag_in_key_order) {
        if (v.kind == VariantKind::struct_) {
          write_fields_in_key_order(data, *v.fields, info.tag, v.wire, w);
        } else {
          write_fields_in_key_order(v.payload_record_data(data), *v.payload_record(), info.tag, v.wire, w);
        }
        return;
      }
    }
    // The tag goes out before the fields, which is the form that read_internal_tag_first can read
    // without building a tree.
    w.begin_object();
    w.key(info.tag);
    w.string(v.wire);
    if (v.kind == VariantKind::struct_) {
      write_record_fields(data, *v.fields, w);
    } else if (v.kind == VariantKind::newtype) {
      write_record_fields(v.payload_record_data(data), *v.payload_record(), w);
    }
    w.end_object();
    return;
  }
  if (v.kind == VariantKind::unit) {
    w.string(v.wire);
    return;
  }
  w.begin_sorted_object();  // one key
  w.key(v.wire);
  switch (v.kind) {
    case VariantKind::unit:
      break;
    case VariantKind::newtype:
      v.payload->write_text(at(data, v.payload_offset), w);
      break;
    case VariantKind::struct_:
      write_record(data, *v.fields, w);
      break;
    case VariantKind::tuple:
      w.begin_array();
      // Elements are read back by position, so no skip function is consulted here: leaving one out
      // would shift those after it. A variant "Pair" of 1 and 2 becomes {"Pair":[1,2]}.
      for (const auto& f : v.fields->fields) f.ops->write_text(at(data, f.offset), w);
      w.end_array();
      break;
  }
  w.end_object();
}

void write_enum(const void* obj, const EnumInfo& info, nlohmann::json& out) {
  const std::size_t i = info.current(obj);
  const VariantInfo& v = info.variants[i];
  const void* data = info.data(obj);
  if (info.tagging == Tagging::internal) {
    value::set_object(out);
    if (v.kind == VariantKind::struct_) {
      write_record_fields(data, *v.fields, out);
    } else if (v.kind == VariantKind::newtype) {
      write_record_fields(v.payload_record_data(data), *v.payload_record(), out);
    }
    // The tag may be inserted after the fields because a default nlohmann object keeps its keys
    // sorted, not in insertion order.
    value::set_string(value::insert(out, info.tag), v.wire);
    return;
  }
  if (v.kind == VariantKind::unit) {
    value::set_string(out, v.wire);
    return;
  }
  value::set_object(out);
  // body refers to the slot inside out, so what the branches below write lands directly under the
  // variant's name. Nothing more may be put into out itself while the reference is in use.
  nlohmann::json& body = value::insert(out, v.wire);
  switch (v.kind) {
    case VariantKind::unit:
      break;
    case VariantKind::newtype:
      v.payload->write_value(at(data, v.payload_offset), body);
      break;
    case VariantKind::struct_:
      write_record(data, *v.fields, body);
      break;
    case VariantKind::tuple:
      value::set_array(body, v.fields->fields.size());
      // As in the text writer, each element is written, with none skipped, so that positions match
      // when the array is read again.
      for (const auto& f : v.fields->fields) f.ops->write_value(at(data, f.offset), value::push(body));
      break;
  }
}

}  // namespace tavmir_serde
