#include "tavmir_window_host/ipc.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavmir_base/error.hpp"
#include "tavmir_base/overloaded.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_serde/model.hpp"
#include "tavmir_serde/text_reader.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/command_effects.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_window/page_message.hpp"

namespace tavmir_window::ipc {

namespace {

constexpr std::string_view kTarget = "tavmir_window::ipc";

using tavmir::Overloaded;

manager::WindowRequest to_request(ControlRequest&& control, manager::WindowId window) {
  using R = manager::WindowRequest;
  return std::visit(
      Overloaded{
          [&](ControlRequest::UpdateFramebufferViews& v) -> R {
            return R{R::UpdateFramebufferViews{window, std::move(v.updates)}};
          },
          [&](ControlRequest::ToggleMaximize&) -> R { return R{R::ToggleMaximize{window}}; },
          [&](ControlRequest::StartDragging&) -> R { return R{R::StartDragging{window}}; },
          [&](ControlRequest::Close&) -> R { return R{R::Close{window}}; },
          [&](ControlRequest::Minimize&) -> R { return R{R::Minimize{window}}; },
          [&](ControlRequest::Shortcut& s) -> R {
            return R{R::Shortcut{s.ctrl, s.shift, s.meta, s.alt, std::move(s.code)}};
          },
          [&](ControlRequest::SetMinSize& s) -> R { return R{R::SetMinSize{window, s.width, s.height}}; },
          [&](ControlRequest::SetSize& s) -> R { return R{R::SetSize{window, s.width, s.height}}; },
          [&](ControlRequest::StaleSnapshot&) -> R { return R{R::StaleSnapshot{window}}; },
      },
      control.value);
}

// ------------------------------------------------------------------ reading a page message
//
// A message is read as an `IPCMessage` whose body is buffered, the command of an "ipc" one
// then turned into a JSON value and read from that as a `GenericCommand`. Read so literally,
// a large value anywhere in the message becomes two trees of many times its size. Here the
// envelope is walked once without building anything, with the same checks in the same order
// (so every failure has the text it always had), and the command's JSON value is built only
// of what its reader reads: the command's own fields, and of its kind the tag and the fields
// of the variant that the tag names. The reader is then the command's own, on that value.

using tavmir_serde::TextReader;
namespace decode = tavmir_serde::decode_errors;

// Where one value stands in the text: the reader rewound there reads it again.
using Place = TextReader::Mark;

struct Envelope {
  std::size_t variant = 0;        // 0 "ipc", 1 "control"
  std::vector<Place> messages;    // each "message" of the body, in order (an array's first element)
  std::size_t extra_elements = 0; // of the array form, beyond the message
  bool array_form = false;
};

const tavmir_serde::EnumInfo& envelope_info() { return *tavmir_serde::Serde<IPCMessage>::enumeration(); }

// The tag, as the envelope's own reader takes it: a name only.
std::size_t envelope_tag(TextReader& r, tavmir_serde::ReadCtx& ctx) {
  if (r.peek() != '"') r.invalid_type("variant identifier", ctx.options.flavor);
  std::string scratch;
  return tavmir_serde::detail::text_fix(r, [&] { return envelope_info().match(r.parse_key(scratch)); });
}

// The envelope of the whole text, its syntax checked to the end; throws what the envelope's
// own reader throws, at the same place.
Envelope walk_envelope(TextReader& r, tavmir_serde::ReadCtx& ctx) {
  const auto& info = envelope_info();
  Envelope envelope;
  const int c = r.peek();
  if (c == '{') {
    std::optional<std::size_t> variant;
    tavmir_serde::detail::text_object(r, [&] {
      bool first = true;
      std::string scratch;
      while (r.next_key(first)) {
        const std::string_view key = r.parse_key(scratch);
        if (key == info.tag) {
          if (variant) throw decode::duplicate_field(info.tag);
          r.parse_colon();
          variant = envelope_tag(r, ctx);
          continue;
        }
        const bool message = key == "message";
        r.parse_colon();
        if (message) {
          r.peek();  // past the white space: where the value starts
          envelope.messages.push_back(r.mark());
        }
        r.skip_value();
      }
      if (!variant) throw decode::missing_field(info.tag);
    });
    envelope.variant = *variant;
  } else if (c == '[') {
    envelope.array_form = true;
    tavmir_serde::detail::text_array(r, [&] {
      bool first = true;
      if (!r.next_element(first)) throw decode::missing_field(info.tag);
      envelope.variant = envelope_tag(r, ctx);
      while (r.next_element(first)) {
        if (envelope.messages.empty()) {
          envelope.messages.push_back(r.mark());
        } else {
          ++envelope.extra_elements;
        }
        r.skip_value();
      }
    });
  } else {
    r.invalid_type(info.expecting, ctx.options.flavor);
  }
  return envelope;
}

// The body's own checks, in the order its reader makes them; `read_message` reads the first
// message (and throws what reading it throws).
template <class Read>
void check_body(const Envelope& envelope, Read&& read_message) {
  const auto& variant = envelope_info().variants[envelope.variant];
  if (envelope.array_form) {
    if (envelope.messages.empty()) throw decode::invalid_length(0, variant.fields->counted);
    read_message(envelope.messages.front());
    tavmir_serde::content_seq::end(1, envelope.extra_elements);
    return;
  }
  if (envelope.messages.empty()) throw decode::missing_field("message");
  read_message(envelope.messages.front());
  if (envelope.messages.size() > 1) throw decode::duplicate_field("message");
}

// Builds the value at hand as a JSON value would hold it, keeping of an object only the keys
// that `keep` says its reader reads (a key given again replaces the value before it).
template <class Keep, class Value>
void object_of(TextReader& r, nlohmann::json& out, Keep&& keep, Value&& value) {
  out = nlohmann::json::object();
  auto& entries = *out.get_ptr<nlohmann::json::object_t*>();
  tavmir_serde::detail::text_object(r, [&] {
    bool first = true;
    std::string scratch;
    while (r.next_key(first)) {
      std::string key(r.parse_key(scratch));
      r.parse_colon();
      if (!keep(key)) {
        r.skip_value();
        continue;
      }
      nlohmann::json v;
      value(key, v);
      entries.insert_or_assign(std::move(key), std::move(v));
    }
  });
}

// The JSON value of a command's kind: its tag (the last "kind", as a JSON value keeps it)
// and the fields of the variant that the tag names, when it is a name of one.
void kind_value(TextReader& r, nlohmann::json& out) {
  if (r.peek() != '{') {
    r.parse_json(out);
    return;
  }
  const auto& info = *tavmir_serde::Serde<tavmir_store::CommandKind>::enumeration();
  const Place start = r.mark();
  std::optional<std::string> tag;
  tavmir_serde::detail::text_object(r, [&] {
    bool first = true;
    std::string scratch;
    while (r.next_key(first)) {
      const bool is_tag = r.parse_key(scratch) == info.tag;
      r.parse_colon();
      if (is_tag && r.peek() == '"') {
        tag.emplace();
        r.parse_string(*tag);
        continue;
      }
      if (is_tag) tag.reset();
      r.skip_value();
    }
  });
  const tavmir_serde::RecordInfo* fields = nullptr;
  bool whole = false;  // a variant whose fields are not known here: kept whole
  if (tag) {
    const auto i = info.index.find(*tag);
    if (i >= 0) {
      const auto& v = info.variants[static_cast<std::size_t>(i)];
      if (v.kind == tavmir_serde::VariantKind::newtype) {
        fields = v.payload_record != nullptr ? v.payload_record() : nullptr;
        whole = fields == nullptr || fields->newtype;
      } else if (v.kind != tavmir_serde::VariantKind::unit && !v.undeclared) {
        fields = v.fields;
      }
    }
  }
  r.rewind(start);
  if (whole) {
    r.parse_json(out);
    return;
  }
  object_of(
      r, out, [&](const std::string& key) { return key == info.tag || (fields != nullptr && fields->match(key) >= 0); },
      [&](const std::string&, nlohmann::json& v) { r.parse_json(v); });
}

// The JSON value of a command, of what its reader reads; `extra` counts the elements of an
// array beyond its fields (the reader's last check, made by the caller).
void command_value(TextReader& r, nlohmann::json& out, std::size_t& extra) {
  const auto& info = *tavmir_serde::Serde<tavmir_store::GenericCommand>::record();
  const int c = r.peek();
  if (c == '{') {
    object_of(
        r, out, [&](const std::string& key) { return info.match(key) >= 0; },
        [&](const std::string& key, nlohmann::json& v) {
          if (key == "kind") {
            kind_value(r, v);
          } else {
            r.parse_json(v);
          }
        });
  } else if (c == '[') {
    out = nlohmann::json::array();
    auto& items = *out.get_ptr<nlohmann::json::array_t*>();
    tavmir_serde::detail::text_array(r, [&] {
      bool first = true;
      while (r.next_element(first)) {
        if (items.size() == info.fields.size()) {
          ++extra;
          r.skip_value();
        } else if (items.empty()) {
          kind_value(r, items.emplace_back());
        } else {
          r.parse_json(items.emplace_back());
        }
      }
    });
  } else {
    r.parse_json(out);
  }
}

// ------------------------------------------------------------------ commands a command carries
//
// A page may hand the program commands to run later: the items of a context menu (run on a
// click), the actions of a notification. Each is a command of that page, held to what a
// posted one is; the payloads that hold one are these three (their schemas say so).

void carried_by(const std::vector<tavmir_store::MenuItem>& items, std::vector<const tavmir_store::GenericCommand*>& out) {
  for (const auto& entry : items) {
    if (const auto* item = std::get_if<tavmir_store::MenuItem::Item>(&entry.value)) {
      out.push_back(&*item->command);
    } else if (const auto* check = std::get_if<tavmir_store::MenuItem::Checkbox>(&entry.value)) {
      out.push_back(&*check->command);
    } else if (const auto* sub = std::get_if<tavmir_store::MenuItem::Submenu>(&entry.value)) {
      carried_by(sub->items, out);
    }
  }
}

void carried_by(const std::vector<tavmir_store::NotificationAction>& actions,
                std::vector<const tavmir_store::GenericCommand*>& out) {
  for (const auto& action : actions) {
    if (action.command) out.push_back(&**action.command);
  }
}

}  // namespace

std::vector<const tavmir_store::GenericCommand*> carried_commands(const tavmir_store::GenericCommand& command) {
  using Kind = tavmir_store::CommandKind;
  std::vector<const tavmir_store::GenericCommand*> out;
  if (const auto* menu = command.kind.get_if<Kind::RequestContextMenuShow>()) {
    carried_by(menu->menu.items, out);
  } else if (const auto* created = command.kind.get_if<Kind::NotificationCreate>()) {
    carried_by(created->notification.actions, out);
  } else if (const auto* updated = command.kind.get_if<Kind::NotificationUpdate>()) {
    if (updated->update.actions) carried_by(*updated->update.actions, out);
  }
  return out;
}

namespace {

// The first command, of `command` and those it carries at any depth, that only the program
// sends; null when a page may send them all.
const tavmir_store::CommandKindEffect* program_command(const tavmir_store::GenericCommand& command) {
  if (const auto& effect = tavmir_store::effect_of(command.kind); effect.program) return &effect;
  for (const auto* carried : carried_commands(command)) {
    if (const auto* found = program_command(*carried)) return found;
  }
  return nullptr;
}

struct ReadMessage {
  std::optional<tavmir_store::GenericCommand> command;
  std::optional<ControlRequest> control;
};

// Throws DecodeError; `in_command` says whether the failure is the command's own.
ReadMessage read_message(std::string_view body, bool& in_command) {
  TextReader r(body);
  tavmir_serde::ReadCtx ctx{kPageMessageReading};
  ReadMessage read;
  in_command = false;
  const Envelope envelope = tavmir_serde::detail::text_fix(r, [&] { return walk_envelope(r, ctx); });
  const Place end = r.mark();
  tavmir_serde::detail::text_fix(r, [&] {
    check_body(envelope, [&](Place message) {
      if (envelope.variant != 1) return;  // a command's JSON value cannot fail to be made
      r.rewind(message);
      tavmir_serde::Content content = r.parse_content();
      r.rewind(end);
      read.control.emplace(tavmir_serde::from_content<ControlRequest>(std::move(content), kPageMessageReading));
    });
  });
  r.end();
  if (envelope.variant == 1) return read;

  r.rewind(envelope.messages.front());
  nlohmann::json value;
  std::size_t extra = 0;
  command_value(r, value, extra);
  in_command = true;
  read.command.emplace(tavmir_serde::from_value<tavmir_store::GenericCommand>(std::move(value), kPageMessageReading));
  if (extra > 0) {
    const auto& fields = tavmir_serde::Serde<tavmir_store::GenericCommand>::record()->fields;
    throw decode::invalid_length(fields.size() + extra, "fewer elements in array");
  }
  // The program's reports of what it did: a page asks with the request instead, also for a
  // command it leaves to be run later (a menu item, a notification's action).
  if (const auto* effect = program_command(*read.command)) {
    throw tavmir::Error(std::string(effect->wire) + " is the program's own command, not a page's");
  }
  return read;
}

}  // namespace

struct IpcSender::Shared {
  explicit Shared(std::pair<tavmir_async::mpsc::UnboundedSender<IpcEvent>, IpcReceiver> channel)
      : sender(std::move(channel.first)), receiver(std::move(channel.second)) {}
  tavmir_async::mpsc::UnboundedSender<IpcEvent> sender;
  std::mutex mutex;
  std::optional<IpcReceiver> receiver;  // until taken
};

IpcSender::IpcSender() : shared_(std::make_shared<Shared>(tavmir_async::mpsc::unbounded_channel<IpcEvent>())) {}

bool IpcSender::send(IpcEvent event) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->receiver) return false;  // nobody listens yet
  }
  try {
    shared_->sender.send(std::move(event));
  } catch (const tavmir_async::ChannelClosed&) {
    return false;
  }
  return true;
}

IpcReceiver IpcSender::take_receiver() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->receiver) throw tavmir::Error("the page commands have a receiver already");
  IpcReceiver receiver = std::move(*shared_->receiver);
  shared_->receiver.reset();
  return receiver;
}

bool EventLoopProxy::send_event(manager::WindowManagerPacket packet) const {
  if (!sink_) return false;
  return context_.post([sink = sink_, p = std::move(packet)]() mutable { (*sink)(std::move(p)); });
}

void handle_page_message(const PageContext& context, std::string_view body,
                         std::shared_ptr<const void> acknowledgement) {
  if (body.size() > kMaxMessageBytes) {
    tavmir_log::error(kTarget, "Failed to parse IPC request: the message of {} bytes is over the limit of {} bytes",
                      body.size(), kMaxMessageBytes);
    return;
  }
  ReadMessage read;
  bool in_command = false;
  try {
    read = read_message(body, in_command);
  } catch (const std::exception& e) {
    if (in_command) {
      tavmir_log::error(kTarget, "Failed to parse IPC message: {}", e.what());
    } else {
      tavmir_log::error(kTarget, "Failed to parse IPC request: {}", e.what());
    }
    return;
  }
  if (read.command) {
    auto command = std::make_shared<tavmir_store::GenericCommand>(std::move(*read.command));
    // Whatever the page says, the command comes from this window.
    command->source_window = context.window;
    if (!context.ipc_events.send(IpcEvent{std::move(command), std::move(acknowledgement)})) {
      tavmir_log::error(kTarget, "Failed to send IPC message: channel closed");
    }
    return;
  }
  auto packet = manager::WindowManagerPacket::make(to_request(std::move(*read.control), context.window));
  if (!context.proxy.send_event(std::move(packet)))
    tavmir_log::error(kTarget, "Failed to forward IPC request: event loop closed");
}

std::string forward_script(const tavmir_serde::JsonValue& value) {
  return forward_script(tavmir_serde::value_to_text(value.get()));
}

std::string forward_script(std::string_view json) {
  static constexpr std::string_view kOpen = "window.tavmir.ipc.forward(";
  std::string script;
  script.reserve(kOpen.size() + json.size() + 1);
  script.append(kOpen).append(json).append(1, ')');
  return script;
}

}  // namespace tavmir_window::ipc
