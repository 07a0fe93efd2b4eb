#pragma once

// Task payloads held type-erased: the arguments that a task request carries to a worker
// (`TaskArgs`), the result that a task ends with (`TaskResult`) and the updates that it sends
// while it runs (`TaskUpdate`). The framework moves them as shared, read-only handles
// (`TaskArgsPtr` and its siblings) without knowing their records.
//
// On the wire a payload is one JSON object: "type" with its record's name, and beside it the
// record's own entries (a record's fields, or the one variant entry of an enum record, a unit
// variant as `"Camera":null`). Written as text "type" comes first; written into a JSON value
// the keys sort ("type" among the others). A reader takes "type" wherever it stands.
//
// Each family keeps a registry from record names to payload types. It is built once, on the
// family's first read, from the payload types added to the family before that
// (add_payload_types); `VoidTaskUpdate` is always among the updates. A static library's
// self-registering objects would be dropped by the linker, so whoever owns the records adds
// them explicitly at start (the program's records: tasks/payloads.hpp).
//
// Every reader and writer of a payload handle is the Serde of the handle type, so records
// and messages that hold a handle are declared in a schema like any other:
//
//   TaskArgsPtr args = tavmir_task::make_args(ComputeWaveformTaskArgs{"a.wav"});
//   std::string text = tavmir_serde::to_text(args);   // {"type":"ComputeWaveformTaskArgs","path":"a.wav"}
//   TaskArgsPtr back = tavmir_serde::json_reader::from_str<TaskArgsPtr>(text);
//   const ComputeWaveformTaskArgs* typed = tavmir_task::payload_as<ComputeWaveformTaskArgs>(*back);

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/model.hpp"
#include "tavmir_serde/serde.hpp"

namespace tavmir_task {

enum class PayloadFamily : std::uint8_t { args, result, update };

// "TaskArgs", "TaskResult", "TaskUpdate".
std::string_view family_name(PayloadFamily family) noexcept;

class Payload;

// What the registry knows of one payload record: its family, its name (the "type" on the
// wire), its description for the generic readers and writers, and how to make a fresh one.
struct PayloadType {
  PayloadFamily family;
  std::string_view name;
  const tavmir_serde::RecordInfo* record = nullptr;     // a record, or
  const tavmir_serde::EnumInfo* enumeration = nullptr;  // an externally tagged enum
  const tavmir_serde::TypeOps* ops = nullptr;
  void (*debug)(std::string& out, const void* value) = nullptr;
  // A payload holding a default record, and the record to read into.
  std::pair<std::unique_ptr<Payload>, void*> (*make)() = nullptr;
};

class Payload {
 public:
  virtual ~Payload() = default;
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  const PayloadType& type() const noexcept { return *type_; }
  // The record's name: the value of "type".
  std::string_view type_name() const noexcept { return type_->name; }
  // The record itself (payload_as gives it typed).
  virtual const void* data() const noexcept = 0;

 protected:
  explicit Payload(const PayloadType& type) noexcept : type_(&type) {}

 private:
  const PayloadType* type_;
};

class TaskArgs : public Payload {
 public:
  static constexpr PayloadFamily family = PayloadFamily::args;

 protected:
  using Payload::Payload;
};

class TaskResult : public Payload {
 public:
  static constexpr PayloadFamily family = PayloadFamily::result;

 protected:
  using Payload::Payload;
};

class TaskUpdate : public Payload {
 public:
  static constexpr PayloadFamily family = PayloadFamily::update;

 protected:
  using Payload::Payload;
};

using TaskArgsPtr = std::shared_ptr<const TaskArgs>;
using TaskResultPtr = std::shared_ptr<const TaskResult>;
using TaskUpdatePtr = std::shared_ptr<const TaskUpdate>;

template <class F, class R>
class PayloadOf;

// The payload type of record R in family F (one per pair, made on first use).
template <class F, class R>
const PayloadType& payload_type();

// A record R held as a payload of family F.
template <class F, class R>
class PayloadOf final : public F {
 public:
  explicit PayloadOf(R value) : F(payload_type<F, R>()), value_(std::move(value)) {}
  const R& value() const noexcept { return value_; }
  const void* data() const noexcept override { return &value_; }

  static std::pair<std::unique_ptr<Payload>, void*> make() {
    auto p = std::make_unique<PayloadOf>(R{});
    void* slot = &p->value_;
    return {std::move(p), slot};
  }

 private:
  R value_;
};

template <class F, class R>
const PayloadType& payload_type() {
  static const PayloadType type = [] {
    PayloadType t{.family = F::family, .name = {}};
    t.record = tavmir_serde::Serde<R>::record();
    t.enumeration = tavmir_serde::Serde<R>::enumeration();
    t.name = t.record != nullptr ? std::string_view(t.record->name) : std::string_view(t.enumeration->name);
    t.ops = tavmir_serde::type_ops<R>();
    t.debug = [](std::string& out, const void* value) {
      tavmir_serde::debug_append(out, *static_cast<const R*>(value));
    };
    t.make = &PayloadOf<F, R>::make;
    return t;
  }();
  return type;
}

template <class R>
TaskArgsPtr make_args(R value) {
  return std::make_shared<const PayloadOf<TaskArgs, R>>(std::move(value));
}
template <class R>
TaskResultPtr make_result(R value) {
  return std::make_shared<const PayloadOf<TaskResult, R>>(std::move(value));
}
template <class R>
TaskUpdatePtr make_update(R value) {
  return std::make_shared<const PayloadOf<TaskUpdate, R>>(std::move(value));
}

// The record of a payload when it is an R, else null.
template <class R, class F>
const R* payload_as(const F& payload) noexcept {
  const auto* p = dynamic_cast<const PayloadOf<F, R>*>(&payload);
  return p != nullptr ? &p->value() : nullptr;
}

// Adds payload types to the registrations of their families. Only before a family's first
// read: afterwards its registry is fixed, and adding to it stops the process. A name added
// twice makes reading that name fail ("non-unique tag of ...").
void add_payload_types(std::span<const PayloadType* const> types);

// The names of a family's registry in byte order (a name added twice stands twice), as an
// unknown name's error lists them. The first call builds the registry.
const std::vector<std::string>& registered_names(PayloadFamily family);

// The plain form of a payload: its record alone as compact text, without "type" ("{}" for
// a record without fields, the bare name as a string for a unit variant). What a request's
// hash is taken over. Fails like the writers, with a path that is not UTF-8.
std::string plain_text(const Payload& payload);

namespace detail {

std::unique_ptr<Payload> read_payload(PayloadFamily family, tavmir_serde::Content&& c, tavmir_serde::ReadCtx& ctx);
std::unique_ptr<Payload> read_payload(PayloadFamily family, nlohmann::json&& v, tavmir_serde::ReadCtx& ctx);
std::unique_ptr<Payload> read_payload(PayloadFamily family, tavmir_serde::TextReader& r, tavmir_serde::ReadCtx& ctx);
void write_payload(const Payload* payload, tavmir_serde::TextWriter& w);
void write_payload(const Payload* payload, nlohmann::json& out);
void debug_payload(std::string& out, const Payload* payload);

// The Serde of a family's handle: the tagged form.
template <class F>
struct PayloadSerde {
  using P = std::shared_ptr<const F>;
  template <class In>
  static P read(In&& in, tavmir_serde::ReadCtx& ctx) {
    return P(static_cast<const F*>(read_payload(F::family, std::forward<In>(in), ctx).release()));
  }
  static P read(tavmir_serde::TextReader& r, tavmir_serde::ReadCtx& ctx) {
    return P(static_cast<const F*>(read_payload(F::family, r, ctx).release()));
  }
  static void write(const P& v, tavmir_serde::TextWriter& w) { write_payload(v.get(), w); }
  static void write(const P& v, nlohmann::json& out) { write_payload(v.get(), out); }
};

template <class F>
struct PayloadDebug {
  static void fmt(std::string& out, const std::shared_ptr<const F>& v) { debug_payload(out, v.get()); }
};

}  // namespace detail

}  // namespace tavmir_task

template <>
struct tavmir_serde::Serde<tavmir_task::TaskArgsPtr> : tavmir_task::detail::PayloadSerde<tavmir_task::TaskArgs> {};
template <>
struct tavmir_serde::Serde<tavmir_task::TaskResultPtr> : tavmir_task::detail::PayloadSerde<tavmir_task::TaskResult> {};
template <>
struct tavmir_serde::Serde<tavmir_task::TaskUpdatePtr> : tavmir_task::detail::PayloadSerde<tavmir_task::TaskUpdate> {};

// A payload's debug form is its record's (Debug of the record); an empty handle shows None.
template <>
struct tavmir_serde::Debug<tavmir_task::TaskArgsPtr> : tavmir_task::detail::PayloadDebug<tavmir_task::TaskArgs> {};
template <>
struct tavmir_serde::Debug<tavmir_task::TaskResultPtr> : tavmir_task::detail::PayloadDebug<tavmir_task::TaskResult> {};
template <>
struct tavmir_serde::Debug<tavmir_task::TaskUpdatePtr> : tavmir_task::detail::PayloadDebug<tavmir_task::TaskUpdate> {};
