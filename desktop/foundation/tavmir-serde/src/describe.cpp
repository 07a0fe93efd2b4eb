// Building the tables of records and enums from their member specs and wire descriptions.
// This is the one place where the work happens, whatever the type: the templates of
// define.hpp only gather the specs.

#include "tavmir_base/fatal.hpp"
#include "tavmir_serde/define.hpp"

namespace tavmir_serde::detail {

// Cuts a qualified name down to what follows its last "::", so "a::b::C" gives "C"; a name without
// one is returned whole. The result is a view into the argument.
std::string_view last_component(std::string_view qualified) noexcept {
  auto p = qualified.rfind("::");
  return p == std::string_view::npos ? qualified : qualified.substr(p + 2);
}

// Callers treat this as a call that does not come back: the code after their checks indexes and
// dereferences what was just checked.
void bad_description(std::string_view type, std::string_view what) {
  tavmir::fatal("bad serialization description of " + std::string(type) + ": " + std::string(what));
}

namespace {

// Joins each member spec with the description of the same name, if there is one, and derives how
// the field is read and skipped. The fields keep the order of the specs, whatever the order of the
// descriptions.
void build_fields(RecordInfo& info, const std::vector<FieldSpec>& specs, const std::vector<FieldWire>& wire,
                  RenameRule rule, bool patch) {
  // Counts the members that found a description. Comparing it with the number of descriptions at
  // the end catches a misspelled member, and also a member described twice: two descriptions for
  // one member count as 1 against 2.
  std::size_t used = 0;
  for (const auto& spec : specs) {
    const FieldWire* fw = nullptr;
    for (const auto& w : wire) {
      if (w.member == spec.name) fw = &w;
    }
    if (fw != nullptr) ++used;
    FieldInfo f;
    f.name = std::string(spec.name);
    // An explicit rename wins over the rule and is taken as it stands.
    f.wire = (fw != nullptr && !fw->rename.empty()) ? std::string(fw->rename) : rename_field(spec.name, rule);
    f.offset = spec.offset;
    f.ops = spec.ops;
    f.leaf = spec.leaf;
    // In a patch, a plain member counts as defaulted, so its key may be absent. An optional member
    // counts as defaulted only when its description says so, but its key may be absent anyway.
    const bool defaulted = (fw != nullptr && fw->default_value) || (patch && !spec.optional);
    f.key_optional = spec.optional || defaulted;
    f.element_optional = defaulted || patch;
    // `reset` is set only where one of the two flags allows a value to be left out; other fields
    // keep it at its initial value.
    if (f.key_optional || f.element_optional) f.reset = spec.reset;
    // The tri-state test comes first, so it holds in and out of patches. Otherwise only a patch
    // skips fields: an optional one when it is none, a plain one when it equals its default.
    if (spec.tristate) {
      f.skip = spec.skip_none;  // an absent tri-state is always left out
    } else if (patch) {
      f.skip = spec.optional ? spec.skip_none : spec.skip_default;
    }
    info.fields.push_back(std::move(f));
  }
  if (used != wire.size()) bad_description(info.name, "a field description names no member");
}

// The wire names of another enum, position for position, when the description says so.
void take_wire_names(EnumInfo& info, const EnumWire& wire) {
  if (wire.wire_names_of == nullptr) return;
  const EnumInfo& other = *wire.wire_names_of();
  // Must come before the copy at the end, which indexes the other enum's variants by the positions
  // of this one.
  if (other.variants.size() != info.variants.size()) {
    bad_description(info.name, "it takes the wire names of " + other.name + ", which has another number of variants");
  }
  // Own renames would be overwritten without a word by the copied names, so a description that has
  // both is refused.
  bool renamed = wire.rename_all != RenameRule::none;
  for (const auto& w : wire.variants) renamed = renamed || !w.rename.empty();
  if (renamed) bad_description(info.name, "it takes the wire names of " + other.name + " and renames none");
  for (std::size_t i = 0; i < info.variants.size(); ++i) info.variants[i].wire = other.variants[i].wire;
}

}  // namespace

RecordInfo build_record(std::string_view cpp_name, const RecordWire& wire, const std::vector<FieldSpec>& fields) {
  RecordInfo info;
  info.kind = RecordInfo::Kind::record;
  info.name = std::string(wire.name.empty() ? last_component(cpp_name) : wire.name);
  info.patch = wire.patch;
  info.newtype = wire.newtype;
  info.tag = std::string(wire.tag);
  build_fields(info, fields, wire.fields, wire.rename_all, wire.patch);
  // Can only be checked once the fields are built. finish() comes last, when the table is filled.
  if (info.newtype && info.fields.size() != 1) bad_description(info.name, "a newtype record has one member");
  info.finish();
  return info;
}

EnumInfo build_enum(std::string_view cpp_name, const EnumWire& wire, const std::vector<std::string_view>& enumerators,
                    const std::vector<std::vector<FieldSpec>>& variant_members, const EnumAccess& access) {
  EnumInfo info;
  info.name = std::string(wire.name.empty() ? last_component(cpp_name) : wire.name);
  // Refuses both wrong cases at once: external with a tag (true == true), and not external without
  // one (false == false).
  if (wire.external == !wire.tag.empty()) bad_description(info.name, "an enum is either tagged by a key or external");
  info.tagging = wire.external ? Tagging::external : Tagging::internal;
  info.tag = std::string(wire.tag);
  info.current = access.current;
  info.emplace = access.emplace;
  info.data = access.data;

  // An enum with neither enumerators nor alternatives also takes this path and ends with no
  // variants.
  if (!enumerators.empty() || variant_members.empty()) {
    // An enum class: unit variants named by its enumerators; the description renames some.
    std::size_t used = 0;
    for (std::string_view name : enumerators) {
      VariantInfo v;
      v.name = std::string(name);
      const VariantWire* w = nullptr;
      for (const auto& vw : wire.variants) {
        if (vw.name == name) w = &vw;
      }
      if (w != nullptr) ++used;
      v.wire = (w != nullptr && !w->rename.empty()) ? std::string(w->rename) : rename_variant(name, wire.rename_all);
      v.kind = VariantKind::unit;
      info.variants.push_back(std::move(v));
    }
    if (used != wire.variants.size()) bad_description(info.name, "a variant description names no enumerator");
    take_wire_names(info, wire);
    info.finish();
    return info;
  }

  // A struct around a std::variant: one description per alternative, in order.
  if (wire.variants.size() != variant_members.size()) {
    bad_description(info.name, "every variant needs a description, in order");
  }
  info.variants.resize(variant_members.size());
  for (std::size_t i = 0; i < variant_members.size(); ++i) {
    const VariantWire& w = wire.variants[i];
    const auto& members = variant_members[i];
    VariantInfo& v = info.variants[i];
    v.name = std::string(w.name);
    v.wire = !w.rename.empty() ? std::string(w.rename) : rename_variant(w.name, wire.rename_all);
    // A kind given in the description wins; otherwise a variant without members is a unit and one
    // with members is a struct variant.
    v.kind = w.kind ? *w.kind : (members.empty() ? VariantKind::unit : VariantKind::struct_);
    v.undeclared = w.undeclared;
    if (v.undeclared && (v.kind != VariantKind::struct_ || !members.empty())) {
      bad_description(info.name + "::" + v.name, "an undeclared variant is a struct variant without members");
    }
    const std::string qualified = info.name + "::" + v.name;
    switch (v.kind) {
      case VariantKind::unit:
        break;
      case VariantKind::newtype:
        if (members.size() != 1) bad_description(qualified, "a newtype variant needs exactly one member");
        v.payload = members[0].ops;
        v.payload_offset = members[0].offset;
        v.payload_record = members[0].record;
        v.payload_unbox = members[0].unbox;
        // The record table is asked for here, while this enum is still being built. The null test
        // must stay first, because the second half dereferences the result.
        if (info.tagging == Tagging::internal &&
            (v.payload_record() == nullptr || v.payload_record()->newtype)) {
          bad_description(qualified, "an internally tagged newtype variant must hold a record with fields");
        }
        break;
      case VariantKind::tuple:
      case VariantKind::struct_: {
        if (v.kind == VariantKind::tuple && info.tagging == Tagging::internal) {
          bad_description(qualified, "an internally tagged enum cannot have tuple variants");
        }
        auto rec = std::make_unique<RecordInfo>();
        rec->kind = v.kind == VariantKind::tuple ? RecordInfo::Kind::tuple_variant : RecordInfo::Kind::struct_variant;
        rec->name = qualified;
        // RenameRule::none: the enum's rename_all applies to variant names only, so members are
        // renamed one by one in their descriptions.
        build_fields(*rec, members, w.fields, RenameRule::none, false);
        rec->finish();
        // A plain pointer into a record that info.owned keeps alive. The record sits on the heap,
        // so the pointer stays valid when the vector grows or the EnumInfo is moved.
        v.fields = rec.get();
        info.owned.push_back(std::move(rec));
        break;
      }
    }
  }
  // Runs after the loop because it replaces the wire names computed there.
  take_wire_names(info, wire);
  info.finish();
  return info;
}

}  // namespace tavmir_serde::detail
