// The families' registries and the tagged form of a payload: found by "type", read from the
// entries beside it, written with "type" first.

#include "tavmir_task/payload.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tavmir_base/fatal.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_serde/path.hpp"
#include "tavmir_task/task.hpp"

namespace tavmir_task {

namespace {

using tavmir_serde::Content;
using tavmir_serde::ReadCtx;
using tavmir_serde::TextReader;
using tavmir_serde::TextWriter;
namespace decode_errors = tavmir_serde::decode_errors;
namespace value = tavmir_serde::value;

constexpr std::string_view kTag = "type";

// The enum values serve as indexes into the three-element arrays of Registrations, so they have to
// stay within 0 to 2.
std::size_t slot_of(PayloadFamily family) { return static_cast<std::size_t>(family); }

std::string dyn(PayloadFamily family) { return "dyn " + std::string(family_name(family)); }

// ---------------------------------------------------------------------------------------
// Registrations and registries

struct Registrations {
  // Guards both the lists and the fixed flags, which must change together.
  std::mutex mutex;
  std::array<std::vector<const PayloadType*>, 3> lists;
  // Set for a family when its registry is built. A type added later would never show up there, so
  // add_payload_types treats that as fatal.
  std::array<bool, 3> fixed{};
};

// A function-local static exists from the first call on, so types can be added during static
// initialisation of other translation units, in whatever order that runs.
Registrations& registrations() {
  static Registrations r;
  return r;
}

struct Registry {
  // A name added twice maps to null: reading it is ambiguous.
  std::map<std::string, const PayloadType*, std::less<>> by_name;
  std::vector<std::string> names;
  // Views into names. Moving a Registry keeps the strings where they are, but the views of a copy
  // would still point into the source's names.
  std::vector<std::string_view> name_views;
};

// Turns a family's list into its lookup table. Types named a, b, a give by_name with a mapped to
// null and b to its type, and names holding a, a, b.
Registry build(PayloadFamily family) {
  std::vector<const PayloadType*> list;
  {
    Registrations& r = registrations();
    std::lock_guard lock(r.mutex);
    // Marking the family and copying its list under one lock leaves no gap in which a type could
    // be added and then missed.
    r.fixed[slot_of(family)] = true;
    list = r.lists[slot_of(family)];
  }
  // The void update is known without being added, so the update family is never empty.
  if (family == PayloadFamily::update) list.insert(list.begin(), &payload_type<TaskUpdate, VoidTaskUpdate>());
  Registry registry;
  for (const PayloadType* type : list) {
    auto [it, inserted] = registry.by_name.try_emplace(std::string(type->name), type);
    if (!inserted) it->second = nullptr;
    registry.names.emplace_back(type->name);
  }
  // Sorting moves the strings about, so the views may be taken only afterwards.
  std::sort(registry.names.begin(), registry.names.end());
  registry.name_views.assign(registry.names.begin(), registry.names.end());
  return registry;
}

// Built by the first caller; concurrent first callers wait for that one build.
const Registry& registry(PayloadFamily family) {
  // Each family has a static of its own, so reading one does not close the lists of the others.
  switch (family) {
    case PayloadFamily::args: {
      static const Registry r = build(PayloadFamily::args);
      return r;
    }
    case PayloadFamily::result: {
      static const Registry r = build(PayloadFamily::result);
      return r;
    }
    case PayloadFamily::update:
      break;
  }
  static const Registry r = build(PayloadFamily::update);
  return r;
}

// Fails in two ways: an unknown name is reported along with the registered ones, and a name shared
// by several types is reported as ambiguous, since picking one would depend on the order of
// registration.
const PayloadType& lookup(PayloadFamily family, std::string_view name) {
  const Registry& r = registry(family);
  const auto it = r.by_name.find(name);
  if (it == r.by_name.end()) throw decode_errors::unknown_variant(name, r.name_views);
  if (it->second == nullptr) {
    std::string quoted;
    tavmir_serde::append_json_string(quoted, name);
    throw decode_errors::custom("non-unique tag of " + dyn(family) + ": " + quoted);
  }
  return *it->second;
}

// ---------------------------------------------------------------------------------------
// Reading

// The payload readers name a null "unit value" and print floats in plain decimal notation;
// the enclosing reader's own texts stay as they were.
class ErasedFlavor {
 public:
  // Saves the whole option set and not just the flavor, so whatever the readers change in
  // ctx.options during the call is undone as well, also when an exception leaves.
  explicit ErasedFlavor(ReadCtx& ctx) : ctx_(ctx), saved_(ctx.options) { ctx.options.flavor = tavmir_serde::Flavor::erased; }
  ~ErasedFlavor() { ctx_.options = saved_; }
  ErasedFlavor(const ErasedFlavor&) = delete;
  ErasedFlavor& operator=(const ErasedFlavor&) = delete;

 private:
  ReadCtx& ctx_;
  tavmir_serde::ReadOptions saved_;
};

tavmir_serde::DecodeError expected_enum(const PayloadType& type) {
  return decode_errors::custom("expected enum " + std::string(type.name));
}

// The entries set aside: those before the tag and after it, as one buffered object. Here an
// enum's variant may also be given by its position.
void read_set_aside(Content&& entries, const PayloadType& type, void* slot, ReadCtx& ctx) {
  // Neither option is reset here: the ErasedFlavor of the calling read_payload restores the
  // earlier options when it ends.
  ctx.options.index_tags = true;
  ctx.options.index_variants = true;
  // A null record means that the type is an enum and that enumeration is the one to follow.
  if (type.record != nullptr) {
    tavmir_serde::read_record(std::move(entries), *type.record, slot, ctx);
  } else {
    tavmir_serde::read_enum(std::move(entries), *type.enumeration, slot, ctx);
  }
}

// An enum record right after its tag: the one entry that follows (`first` of them), then
// nothing more. `total` counts the object's entries, the tag among them.
void read_variant_entry(Content::Entry&& first, std::size_t total, const PayloadType& type, void* slot, ReadCtx& ctx,
                        bool from_value) {
  // read_enum takes a variant as an object with a single entry, so the entry is wrapped again.
  Content::Object one;
  one.push_back(std::move(first));
  tavmir_serde::read_enum(Content::object(std::move(one)), *type.enumeration, slot, ctx);
  // The tag and the variant make two. With {"type":"T","A":1,"b":2} the total is 3: a value
  // reports the length 3, and buffered content reports 2 entries read and 1 left over. The variant
  // is read first, so an error inside it is reported ahead of the surplus.
  if (total <= 2) return;
  if (from_value) throw decode_errors::invalid_length(total, "fewer elements in map");
  tavmir_serde::content_map::end(2, total - 2);
}

void check_family(const Payload& payload, PayloadFamily family) {
  // A type is added to its own family's list, so no input can make this fail.
  if (payload.type().family != family) tavmir::fatal("invalid cast of a payload to " + dyn(family));
}

}  // namespace

std::string_view family_name(PayloadFamily family) noexcept {
  switch (family) {
    case PayloadFamily::args:
      return "TaskArgs";
    case PayloadFamily::result:
      return "TaskResult";
    case PayloadFamily::update:
      break;
  }
  return "TaskUpdate";
}

void add_payload_types(std::span<const PayloadType* const> types) {
  Registrations& r = registrations();
  std::lock_guard lock(r.mutex);
  for (const PayloadType* type : types) {
    // Checked under the same lock that build takes, so a type is either in the copied list or
    // stopped here.
    if (r.fixed[slot_of(type->family)]) {
      tavmir::fatal("payload type " + std::string(type->name) + " added to " + dyn(type->family) +
                    " after its first read");
    }
    r.lists[slot_of(type->family)].push_back(type);
  }
}

// Asking for the names builds the registry, so it counts as a first read: the family accepts no
// more types afterwards.
const std::vector<std::string>& registered_names(PayloadFamily family) { return registry(family).names; }

namespace detail {

// Reads from buffered content, where the entries keep the order in which they were written. That
// order picks the path: a tag in first place lets the rest go straight to the type's own reader,
// while a later tag sends it through read_set_aside, which also accepts variants by position.
std::unique_ptr<Payload> read_payload(PayloadFamily family, Content&& c, ReadCtx& ctx) {
  ErasedFlavor erased(ctx);
  if (!c.is_object()) throw decode_errors::invalid_type(ctx.found(c), dyn(family));
  auto& entries = c.as_object();
  // Stops at the first "type"; a second one stays among the entries and is left to the type's
  // reader.
  const auto tag = std::find_if(entries.begin(), entries.end(), [](const Content::Entry& e) { return e.key == kTag; });
  if (tag == entries.end()) throw decode_errors::missing_field(kTag);
  if (!tag->value.is_string()) throw decode_errors::invalid_type(ctx.found(tag->value), dyn(family));
  const PayloadType& type = lookup(family, tag->value.as_string());
  // Position and count are taken before the erase, which invalidates the iterator and shortens the
  // list.
  const bool tag_first = tag == entries.begin();
  const std::size_t total = entries.size();
  entries.erase(tag);
  // make returns the new payload together with a pointer to the storage that the readers fill in.
  auto [payload, slot] = type.make();
  if (!tag_first) {
    read_set_aside(std::move(c), type, slot, ctx);
  } else if (type.record != nullptr) {
    tavmir_serde::read_record(std::move(c), *type.record, slot, ctx);
  } else {
    if (entries.empty()) throw expected_enum(type);
    read_variant_entry(std::move(entries.front()), total, type, slot, ctx, false);
  }
  check_family(*payload, family);
  return std::move(payload);
}

std::unique_ptr<Payload> read_payload(PayloadFamily family, nlohmann::json&& v, ReadCtx& ctx) {
  ErasedFlavor erased(ctx);
  if (!v.is_object()) throw decode_errors::invalid_type(ctx.found(v), dyn(family));
  // A reference into v itself, so erasing the tag here also removes it from what read_record gets
  // below.
  auto& object = *v.get_ptr<nlohmann::json::object_t*>();
  const auto tag = object.find(kTag);
  if (tag == object.end()) throw decode_errors::missing_field(kTag);
  if (!tag->second.is_string()) throw decode_errors::invalid_type(ctx.found(tag->second), dyn(family));
  const PayloadType& type = lookup(family, tag->second.get_ref<const std::string&>());
  // A value's keys come sorted: "type" is first only when every other key sorts after it.
  const bool tag_first = tag == object.begin();
  const std::size_t total = object.size();
  object.erase(tag);
  auto [payload, slot] = type.make();
  if (!tag_first) {
    Content::Object rest;
    rest.reserve(tavmir_serde::cautious_reserve<Content::Entry>(object.size()));
    // Keys of a map are const and have to be copied; the values can be moved out.
    for (auto& [key, item] : object) rest.push_back(Content::Entry{key, value::to_content(std::move(item))});
    read_set_aside(Content::object(std::move(rest)), type, slot, ctx);
  } else if (type.record != nullptr) {
    tavmir_serde::read_record(std::move(v), *type.record, slot, ctx);
  } else {
    // An enum needs an entry for its variant, so an object with nothing but the tag is refused.
    if (object.empty()) throw expected_enum(type);
    auto first = object.begin();
    read_variant_entry(Content::Entry{first->first, value::to_content(std::move(first->second))}, total, type, slot,
                       ctx, true);
  }
  check_family(*payload, family);
  return std::move(payload);
}

// Reads straight from text and buffers only when it must. In {"type":"T","a":1} the type is known
// before the first field, which is then parsed directly into place; in {"a":1,"type":"T"} the
// field has to wait in aside until the tag says what it belongs to.
std::unique_ptr<Payload> read_payload(PayloadFamily family, TextReader& r, ReadCtx& ctx) {
  ErasedFlavor erased(ctx);
  if (r.peek() != '{') r.invalid_type(dyn(family), ctx.options.flavor);
  std::unique_ptr<Payload> out;
  tavmir_serde::detail::text_object(r, [&] {
    bool first = true;
    std::string scratch;
    Content::Object aside;
    auto set_aside = [&](std::string_view key) {
      Content::Entry e;
      // The key is only a view, possibly into scratch, so it is copied before any more text is
      // parsed.
      e.key.assign(key);
      r.parse_colon();
      e.value = r.parse_content();
      aside.push_back(std::move(e));
    };
    bool tagged = false;
    while (r.next_key(first)) {
      const std::string_view key = r.parse_key(scratch);
      if (key == kTag) {
        tagged = true;
        break;
      }
      set_aside(key);
    }
    if (!tagged) throw decode_errors::missing_field(kTag);
    r.parse_colon();
    if (r.peek() != '"') r.invalid_type(dyn(family), ctx.options.flavor);
    std::string name;
    r.parse_string(name);
    const PayloadType& type = lookup(family, name);
    auto [payload, slot] = type.make();
    // Once one entry has been set aside, those after the tag join it, so that the type's reader
    // sees a single object in the written order.
    if (!aside.empty()) {
      while (r.next_key(first)) set_aside(r.parse_key(scratch));
      read_set_aside(Content::object(std::move(aside)), type, slot, ctx);
    } else if (type.record != nullptr) {
      tavmir_serde::read_record_entries(r, *type.record, slot, ctx, false);
    } else {
      if (!r.next_key(first)) throw expected_enum(type);
      tavmir_serde::read_enum_entry(r, *type.enumeration, slot, ctx);
    }
    check_family(*payload, family);
    // Handed over last: if a reader throws, the half-filled payload is destroyed and nothing is
    // returned.
    out = std::move(payload);
  });
  return out;
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

const char* at(const void* obj, std::size_t offset) { return static_cast<const char*>(obj) + offset; }

// Writing needs a type to name in the tag, so a null handle is fatal here, whereas debug_payload
// prints it as None.
const Payload& present(const Payload* payload) {
  if (payload == nullptr) tavmir::fatal("a task payload handle without a payload was written");
  return *payload;
}

}  // namespace

// Puts the tag first, which lets the text reader parse the rest without buffering. A record's
// fields follow beside the tag, as in {"type":"T","a":1}; an enum adds one entry named after its
// current variant, as in {"type":"T","A":null} for a unit variant.
void write_payload(const Payload* payload, TextWriter& w) {
  const Payload& p = present(payload);
  const PayloadType& type = p.type();
  tavmir_serde::StrictPaths strict;
  w.begin_object();
  w.key(kTag);
  w.string(type.name);
  if (type.record != nullptr) {
    tavmir_serde::write_record_fields(p.data(), *type.record, w);
  } else {
    const tavmir_serde::EnumInfo& e = *type.enumeration;
    const tavmir_serde::VariantInfo& v = e.variants[e.current(p.data())];
    // Points at the current variant's own data; the payload and field offsets below count from
    // there, not from the start of the enum.
    const void* data = e.data(p.data());
    w.key(v.wire);
    switch (v.kind) {
      case tavmir_serde::VariantKind::unit:
        w.null();
        break;
      case tavmir_serde::VariantKind::newtype:
        v.payload->write_text(at(data, v.payload_offset), w);
        break;
      case tavmir_serde::VariantKind::struct_:
        tavmir_serde::write_record(data, *v.fields, w);
        break;
      case tavmir_serde::VariantKind::tuple:
        w.begin_array();
        for (const auto& f : v.fields->fields) f.ops->write_text(at(data, f.offset), w);
        w.end_array();
        break;
    }
  }
  w.end_object();
}

// The same shape as the text form, built as a value. The tag is inserted first, but an object
// keeps its keys sorted, so "type" ends up wherever it sorts.
void write_payload(const Payload* payload, nlohmann::json& out) {
  const Payload& p = present(payload);
  const PayloadType& type = p.type();
  tavmir_serde::StrictPaths strict;
  value::set_object(out);
  value::set_string(value::insert(out, kTag), std::string(type.name));
  if (type.record != nullptr) {
    tavmir_serde::write_record_fields(p.data(), *type.record, out);
    return;
  }
  const tavmir_serde::EnumInfo& e = *type.enumeration;
  const tavmir_serde::VariantInfo& v = e.variants[e.current(p.data())];
  const void* data = e.data(p.data());
  nlohmann::json& body = value::insert(out, v.wire);
  switch (v.kind) {
    // The inserted member is left as it is; only the text form has to write its null explicitly.
    case tavmir_serde::VariantKind::unit:
      break;
    case tavmir_serde::VariantKind::newtype:
      v.payload->write_value(at(data, v.payload_offset), body);
      break;
    case tavmir_serde::VariantKind::struct_:
      tavmir_serde::write_record(data, *v.fields, body);
      break;
    case tavmir_serde::VariantKind::tuple:
      value::set_array(body, v.fields->fields.size());
      for (const auto& f : v.fields->fields) f.ops->write_value(at(data, f.offset), value::push(body));
      break;
  }
}

void debug_payload(std::string& out, const Payload* payload) {
  if (payload == nullptr) {
    out += "None";
    return;
  }
  payload->type().debug(out, payload->data());
}

}  // namespace detail

// Writes the value through the type's own operations, with no tag added. Types with equal fields
// can therefore give equal text, which is why request_hash puts the kind in front.
std::string plain_text(const Payload& payload) {
  tavmir_serde::StrictPaths strict;
  TextWriter w;
  payload.type().ops->write_text(payload.data(), w);
  return w.take();
}

}  // namespace tavmir_task
