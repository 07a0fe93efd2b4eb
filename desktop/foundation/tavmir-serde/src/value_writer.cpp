/*
 * Walks a record or enum through its type description, hands the parts to a ValueWriter, and
 * supplies a writer that turns such calls into JSON text. The JSON writer keeps a stack of open
 * containers, innermost last, and checks each call against it before writing. A misplaced call
 * sets the error text and returns false or null, which the walking functions pass up at once. Each
 * successful begin needs a matching finish.
 */
#include "tavmir_serde/value_writer.hpp"

#include "tavmir_serde/model.hpp"

namespace tavmir_serde {

namespace {

const void* field_at(const void* obj, std::size_t offset) { return static_cast<const char*>(obj) + offset; }

// Stops at the first refused field and leaves the record open, so finish is called only after
// success.
bool write_fields(RecordWriter& r, const void* obj, const RecordInfo& info) {
  for (const auto& f : info.fields) {
    if (!r.write_field(f.wire, {field_at(obj, f.offset), f.ops})) return false;
  }
  return true;
}

// A newtype is written as its first field alone, so its description must have at least one.
// Otherwise the tag goes first and counts as a field: three fields and a tag announce a size of 4.
bool write_record(const void* obj, const RecordInfo& info, ValueWriter& w) {
  if (info.newtype) return w.write_newtype(info.name, {field_at(obj, info.fields[0].offset), info.fields[0].ops});
  const bool tagged = !info.tag.empty();
  RecordWriter* r = w.begin_record(info.name, info.fields.size() + (tagged ? 1 : 0));
  if (r == nullptr) return false;
  if (tagged && !r->write_field(info.tag, value_ref(info.name))) return false;
  return write_fields(*r, obj, info) && r->finish();
}

// Both throws come before begin_record, so an unsupported enum leaves the writer untouched. A
// newtype variant is accepted when its payload is itself a record, whose fields then sit beside
// the tag.
bool write_enum(const void* obj, const EnumInfo& info, ValueWriter& w) {
  const VariantInfo& v = info.variants[info.current(obj)];
  const void* data = info.data(obj);
  const RecordInfo* body = nullptr;
  if (v.kind == VariantKind::struct_) {
    body = v.fields;
  } else if (v.kind == VariantKind::newtype && v.payload_record != nullptr) {
    body = v.payload_record();
    data = v.payload_record_data(data);
  } else if (v.kind != VariantKind::unit) {
    throw decode_errors::custom("no type-erased form for variant " + info.name + "::" + v.name);
  }
  if (info.tagging != Tagging::internal) {
    throw decode_errors::custom("no type-erased form for enum " + info.name);
  }
  RecordWriter* r = w.begin_record(info.name, 1 + (body != nullptr ? body->fields.size() : 0));
  if (r == nullptr || !r->write_field(info.tag, value_ref(v.wire))) return false;
  if (body != nullptr && !write_fields(*r, data, *body)) return false;
  return r->finish();
}

}  // namespace

namespace detail {

// With a null record, enumeration is dereferenced, so one of the two must be set.
bool write_erased_model(const void* obj, const RecordInfo* record, const EnumInfo* enumeration, ValueWriter& w) {
  return record != nullptr ? write_record(obj, *record, w) : write_enum(obj, *enumeration, w);
}

void throw_erased(const ValueWriter& w) { throw decode_errors::custom(w.error_text()); }

}  // namespace detail

// ---------------------------------------------------------------------------------------
// JSON.

bool JsonValueWriter::fail() {
  error_ = "expected value";
  return false;
}

// Claims the root as a side effect, so it must run once per value. Inside a record or map it
// returns false, since a value there needs a key.
bool JsonValueWriter::at_value() {
  if (!open_.empty()) return open_.back() == Open::sequence;
  if (root_taken_) return false;
  root_taken_ = true;
  return true;
}

bool JsonValueWriter::inside(Open kind) { return !open_.empty() && open_.back() == kind; }

bool JsonValueWriter::write_bool(bool v) {
  if (!at_value()) return fail();
  out_.boolean(v);
  return true;
}

bool JsonValueWriter::write_i32(std::int32_t v) {
  if (!at_value()) return fail();
  out_.i64(v);
  return true;
}

bool JsonValueWriter::write_f64(double v) {
  if (!at_value()) return fail();
  out_.f64(v);
  return true;
}

bool JsonValueWriter::write_str(std::string_view v) {
  if (!at_value()) return fail();
  out_.string(v);
  return true;
}

bool JsonValueWriter::write_none() {
  if (!at_value()) return fail();
  out_.null();
  return true;
}

bool JsonValueWriter::write_some(ValueRef value) {
  if (!at_value()) return fail();
  // The value's own ops write straight to out_, so anything nested in it is not tracked in open_.
  value.ops->write_text(value.value, out_);
  return true;
}

bool JsonValueWriter::write_newtype(std::string_view, ValueRef value) { return write_some(value); }

RecordWriter* JsonValueWriter::begin_record(std::string_view, std::size_t) {
  if (!at_value()) {
    fail();
    return nullptr;
  }
  out_.begin_object();
  open_.push_back(Open::record);
  // The same object serves as the nested writer; what it accepts next depends on the top of open_.
  return this;
}

SequenceWriter* JsonValueWriter::begin_sequence(std::size_t) {
  if (!at_value()) {
    fail();
    return nullptr;
  }
  out_.begin_array();
  open_.push_back(Open::sequence);
  return this;
}

MapWriter* JsonValueWriter::begin_map(std::size_t) {
  if (!at_value()) {
    fail();
    return nullptr;
  }
  out_.begin_object();
  open_.push_back(Open::map);
  return this;
}

bool JsonValueWriter::write_field(std::string_view key, ValueRef value) {
  if (!inside(Open::record)) return fail();
  out_.key(key);
  value.ops->write_text(value.value, out_);
  return true;
}

bool JsonValueWriter::write_element(ValueRef value) {
  if (!inside(Open::sequence)) return fail();
  value.ops->write_text(value.value, out_);
  return true;
}

bool JsonValueWriter::write_entry(std::string_view key, ValueRef value) {
  if (!inside(Open::map)) return fail();
  out_.key(key);
  value.ops->write_text(value.value, out_);
  return true;
}

// Closes the innermost container: with a sequence open inside a record, the first call writes the
// array's end and the second the object's. With nothing open it fails.
bool JsonValueWriter::finish() {
  if (open_.empty()) return fail();
  if (open_.back() == Open::sequence) {
    out_.end_array();
  } else {
    out_.end_object();
  }
  open_.pop_back();
  return true;
}

}  // namespace tavmir_serde
