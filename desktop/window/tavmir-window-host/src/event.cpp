/*
 * Turns window events into JSON, as a value or directly as text, and wraps the text in a script
 * that forwards it. Windows that are sent the same event can share one script: script_of finds or
 * makes a slot for the payload, and the first caller to lock that slot writes the script while the
 * others wait for it. `mutex_` guards the slot list and the counter, and each slot's own mutex
 * guards its script, so a long write does not hold up other events.
 */
#include "tavmir_window_host/event.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <nlohmann/json.hpp>

#include "tavmir_base/overloaded.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_serde/text_writer.hpp"
#include "tavmir_window_host/ipc.hpp"

namespace tavmir_window::manager {

namespace {
using tavmir::Overloaded;
}  // namespace

// Builds the value form, whose object sorts its keys itself, so the order of the assignments below
// is free. A field added here has to be added to to_text as well, or the two forms differ.
tavmir_serde::JsonValue MainEventPayload::serialize() const {
  nlohmann::json out = nlohmann::json::object();
  std::visit(Overloaded{
                 [&](const StoreSnapshot& s) {
                   out["kind"] = "StoreSnapshot";
                   nlohmann::json snapshot;
                   if (!s.snapshot) throw tavmir::Error("no store snapshot to write");
                   tavmir_serde::to_value(*s.snapshot, snapshot);
                   out["snapshot"] = std::move(snapshot);
                 },
                 [&](const StorePatch& p) {
                   out["kind"] = "StorePatch";
                   nlohmann::json records = nlohmann::json::array();
                   for (const auto& record : p.records) {
                     nlohmann::json r;
                     tavmir_serde::to_value(record, r);
                     records.push_back(std::move(r));
                   }
                   out["records"] = std::move(records);
                 },
                 [&](const HistoryUpdate& h) {
                   out["kind"] = "HistoryUpdate";
                   out["project_id"] = h.project_id;
                   out["undo"] = h.undo;
                   out["redo"] = h.redo;
                 },
                 [&](const AudioStatsUpdate& a) {
                   out["kind"] = "AudioStatsUpdate";
                   out["source_id"] = a.source_id;
                   // JSON has no number for NaN or infinity, so such a peak becomes null, as in
                   // the text form.
                   if (std::isfinite(a.peak)) {
                     out["peak"] = static_cast<double>(a.peak);
                   } else {
                     out["peak"] = nullptr;
                   }
                 },
             },
             value);
  return tavmir_serde::JsonValue(std::move(out));
}

// The size of the last snapshot's text: the next is about as large, and a string of
// megabytes grown by doubling is copied over and over.
static std::atomic<std::size_t> g_last_snapshot_text{0};

// Writes the text without building a value tree first. The writer is fed in sequence, so the calls
// below must themselves keep the keys sorted: "redo" comes before "undo", and "peak" before
// "source_id".
std::string MainEventPayload::to_text() const {
  // Keys in byte order, as the value form has them.
  tavmir_serde::TextWriter w(tavmir_serde::TextWriter::Style::value_order);
  std::visit(Overloaded{
                 [&](const StoreSnapshot& s) {
                   if (!s.snapshot) throw tavmir::Error("no store snapshot to write");
                   // Relaxed order is enough: the number is only a size hint, and no other data is
                   // published through it.
                   const std::size_t last = g_last_snapshot_text.load(std::memory_order_relaxed);
                   // A sixteenth of headroom lets the store grow a little without a new
                   // allocation: after 16 MB of text, 17 MB are reserved. The first snapshot has
                   // no hint and reserves 0.
                   w.reserve(last + last / 16);
                   w.begin_object();
                   w.key("kind");
                   w.string("StoreSnapshot");
                   w.key("snapshot");
                   tavmir_serde::Serde<tavmir_store::store::Store>::write(*s.snapshot, w);
                   w.end_object();
                   // Taken after the closing brace, so it is the full length; if writing throws,
                   // the former hint stays.
                   g_last_snapshot_text.store(w.text().size(), std::memory_order_relaxed);
                 },
                 [&](const StorePatch& p) {
                   w.begin_object();
                   w.key("kind");
                   w.string("StorePatch");
                   w.key("records");
                   w.begin_array();
                   for (const auto& record : p.records) {
                     tavmir_serde::Serde<tavmir_store::store::GenericPatchRecord>::write(record, w);
                   }
                   w.end_array();
                   w.end_object();
                 },
                 [&](const HistoryUpdate& h) {
                   w.begin_object();
                   w.key("kind");
                   w.string("HistoryUpdate");
                   w.key("project_id");
                   w.string(h.project_id);
                   w.key("redo");
                   w.u64(h.redo);
                   w.key("undo");
                   w.u64(h.undo);
                   w.end_object();
                 },
                 [&](const AudioStatsUpdate& a) {
                   w.begin_object();
                   w.key("kind");
                   w.string("AudioStatsUpdate");
                   w.key("peak");
                   w.f64(static_cast<double>(a.peak));  // null when not finite
                   w.key("source_id");
                   w.string(a.source_id);
                   w.end_object();
                 },
             },
             value);
  return w.take();
}

// ---------------------------------------------------------------------------------------
// Scripts shared by the windows

namespace {

constexpr std::size_t kKeptSnapshotScripts = 1;  // a large store's text is megabytes
constexpr std::size_t kKeptOtherScripts = 8;

}  // namespace

// One remembered event and its script. `kind` is the variant index and decides which of the fields
// below it mean anything; they are filled before the slot enters the list.
struct EventScripts::Slot {
  // What the text is made of; the patch records hold their patches, so a patch's address
  // is never another's while the slot lives.
  std::size_t kind = 0;
  std::vector<tavmir_store::store::GenericPatchRecord> records;
  MainEventPayload::HistoryUpdate history;
  // Weak, so that a remembered script does not keep a closed store alive.
  std::weak_ptr<const void> origin;
  std::uint32_t sequence = 0;

  std::mutex mutex;  // held while the script is written
  // Null until a write succeeds; after one that throws, the next caller tries again.
  std::shared_ptr<const std::string> script;

  // Reads only the identifying fields, not `script`, so the list's lock is enough and the slot's
  // mutex is not needed.
  bool matches(const MainEventPayload& payload) const {
    if (payload.value.index() != kind) return false;
    // Two weak pointers have the same owner when neither orders before the other. A snapshot
    // therefore matches by store and patch sequence, without comparing its contents.
    return std::visit(Overloaded{
                          [&](const MainEventPayload::StoreSnapshot& s) {
                            // An expired origin is no store any more: nothing matches it.
                            return s.snapshot && !origin.expired() && !s.origin.expired() &&
                                   !origin.owner_before(s.origin) && !s.origin.owner_before(origin) &&
                                   s.snapshot->patch_sequence == sequence;
                          },
                          [&](const MainEventPayload::StorePatch& p) {
                            // With both ends given, lists of different length compare unequal and
                            // neither is read past its end.
                            return std::equal(p.records.begin(), p.records.end(), records.begin(), records.end(),
                                              [](const auto& a, const auto& b) {
                                                return a.sequence == b.sequence && a.patch == b.patch;
                                              });
                          },
                          [&](const MainEventPayload::HistoryUpdate& h) { return h == history; },
                          [&](const MainEventPayload::AudioStatsUpdate&) { return false; },
                      },
                      payload.value);
  }
};

EventScripts::EventScripts() = default;
EventScripts::~EventScripts() = default;

// Finds the payload's slot or adds one, without writing the script. Search and insertion share one
// lock, so two windows asking at once get the same slot.
std::shared_ptr<EventScripts::Slot> EventScripts::slot_for(const MainEventPayload& payload) {
  std::lock_guard lock(mutex_);
  for (auto& slot : slots_) {
    if (slot->matches(payload)) return slot;
  }
  auto slot = std::make_shared<Slot>();
  slot->kind = payload.value.index();
  if (const auto* s = std::get_if<MainEventPayload::StoreSnapshot>(&payload.value)) {
    slot->origin = s->origin;
    // A missing snapshot gets 0 as a filler: matches refuses such payloads, and to_text throws for
    // them.
    slot->sequence = s->snapshot ? s->snapshot->patch_sequence : 0;
  } else if (const auto* p = std::get_if<MainEventPayload::StorePatch>(&payload.value)) {
    slot->records = p->records;
  } else if (const auto* h = std::get_if<MainEventPayload::HistoryUpdate>(&payload.value)) {
    slot->history = *h;
  }
  // New slots go in front, so the counting below meets the newest first. A hit does not move its
  // slot: age counts from creation, not from last use.
  slots_.insert(slots_.begin(), slot);
  // The oldest go first; of snapshots fewer are kept.
  std::size_t snapshots = 0;
  std::size_t others = 0;
  std::erase_if(slots_, [&](const std::shared_ptr<Slot>& s) {
    // Relies on StoreSnapshot being the variant's first alternative; reordering the variant would
    // apply the limits to the wrong kinds.
    const bool snapshot = s->kind == 0;
    // The counter is raised before the comparison: the eighth other slot gives 8 > 8 and stays,
    // the ninth gives 9 > 8 and goes. The slot just added counts as 1 and is kept.
    return snapshot ? ++snapshots > kKeptSnapshotScripts : ++others > kKeptOtherScripts;
  });
  // The caller shares ownership, so a slot dropped from the list meanwhile stays valid until its
  // script is handed out.
  return slot;
}

std::shared_ptr<const std::string> EventScripts::script_of(const MainEventPayload& payload) {
  // Audio stats and snapshots without a live origin could not be matched again; giving them slots
  // would only push out useful ones.
  const bool shared = !std::holds_alternative<MainEventPayload::AudioStatsUpdate>(payload.value) &&
                      !(std::holds_alternative<MainEventPayload::StoreSnapshot>(payload.value) &&
                        std::get<MainEventPayload::StoreSnapshot>(payload.value).origin.expired());
  if (!shared) {
    {
      std::lock_guard lock(mutex_);
      ++written_;
    }
    return std::make_shared<const std::string>(ipc::forward_script(payload.to_text()));
  }
  const auto slot = slot_for(payload);
  // slot_for has released `mutex_` by now. The order is slot mutex first, then `mutex_` for the
  // count; taking a slot's mutex under `mutex_` elsewhere could deadlock.
  std::lock_guard lock(slot->mutex);
  if (!slot->script) {
    slot->script = std::make_shared<const std::string>(ipc::forward_script(payload.to_text()));
    std::lock_guard count(mutex_);
    ++written_;
  }
  return slot->script;
}

// Counts scripts written, not requests: three windows sharing one slot add 1.
std::size_t EventScripts::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

}  // namespace tavmir_window::manager
