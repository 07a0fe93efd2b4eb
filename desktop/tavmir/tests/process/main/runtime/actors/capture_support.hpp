/*
 * Gives tests a running command actor together with the values to feed it. Free functions build
 * sources, projects and roots, then place them in a store or wrap them in patch commands that a
 * test sends through the actor's queue. The actor works on the fixture's own store manager, and
 * its recording and local-capture handles lead to queues whose receiving ends the fixture holds. A
 * test therefore sees an effect either as a change in the store or as the name of a waiting
 * request. Nothing answers those requests, so an effect that expects a reaction has to be fed one
 * by the test.
 */
#pragma once

// Builders of recorder and source state, and a running command actor whose recording and
// local-capture actors are queues that keep what they were asked.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/local_capture/handle.hpp"
#include "process/main/runtime/actors/recording/handle.hpp"
#include "process/main/runtime/actors/recording/start_gate.hpp"
#include "process/main/runtime/actors/command_support.hpp"
#include "store_support.hpp"
#include "tavmir_store_core/sequence.hpp"

namespace capture_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace command = actors::command;
using namespace store_test;
using namespace std::chrono_literals;

inline const std::string kTarget = "tavmir::process::main::runtime::actors::command";

// An empty `name` is replaced by one made from the id: detected("cam", kCamera) is called
// "cam-name".
inline Source detected(const std::string& id, SourceKind kind, bool connected = true, std::string name = "") {
  Source s;
  s.id = id;
  s.kind = std::move(kind);
  s.name = name.empty() ? id + "-name" : std::move(name);
  s.status = connected ? SourceStatus::Connected : SourceStatus::Disconnected;
  return s;
}

// The name repeats the id and the source is enabled. Without `bound` it is tied to no detected
// source.
inline ProjectSource project_source(const std::string& id, std::string seq, SourceKind kind,
                                    std::optional<std::string> bound = std::nullopt,
                                    std::vector<std::string> affinities = {}) {
  ProjectSource p;
  p.id = id;
  p.seq = tavmir_store_core::sequence::LSeq{std::move(seq)};
  p.name = id;
  p.kind = std::move(kind);
  p.enabled = true;
  p.binded_source = std::move(bound);
  p.preferred_source_affinities = std::move(affinities);
  return p;
}

inline const SourceKind kCamera = SourceKind::Camera{};
inline const SourceKind kMicrophone = SourceKind::Microphone{};
// A display and a window are both of the Screen kind; the flag alone tells them apart.
inline const SourceKind kDisplay = SourceKind::Screen{false};
inline const SourceKind kWindow = SourceKind::Screen{true};

// Sources are keyed by id, and emplace keeps the first of two with the same id.
inline Project project_with(const std::string& id, const std::vector<ProjectSource>& sources) {
  Project p;
  p.id = id;
  for (const auto& s : sources) p.sources.emplace(s.id, s);
  return p;
}

// A source whose id the root already holds stays as it is, so this can't be used to change a
// status.
inline void add_sources(Root& root, const std::vector<Source>& sources) {
  for (const auto& s : sources) root.app.sources.emplace(s.id, s);
}

inline store::Store state_of(Root root) {
  store::Store s;
  s.root = std::move(root);
  return s;
}

// One patch that puts the slices the recorder effects read into the store.
inline GenericCommand set_state(const Root& root) {
  // A slice of the root that isn't assigned here keeps its default in the patch, so a test that
  // sets another one must extend this list.
  RootPatch p;
  p.app = root.app;
  p.recorder = root.recorder;
  p.capture = root.capture;
  p.settings = root.settings;
  p.projects = root.projects;
  return patches_command({GenericPatch{PatchKind::Root{std::move(p)}, Scope::Root{}}}, std::nullopt);
}

inline GenericCommand recorder_status(RecorderStatus status) {
  RecorderPatch p;
  p.status = std::move(status);
  return patches_command({GenericPatch{PatchKind::Recorder{std::move(p)}, Scope::Recorder{}}}, std::nullopt);
}

// The command actor with the recording and local-capture handles over queues that the test
// reads in place of their actors.
struct Actor {
  using RecordingRequest = actors::recording::RecordingRequest;
  using LocalCaptureRequest = actors::local_capture::LocalCaptureRequest;
  // Before the receivers: their initialisers fill these.
  std::optional<actors::recording::RecordingActorHandle> recording_tx;
  std::optional<actors::local_capture::LocalCaptureActorHandle> local_capture_tx;
  manager::StoreManager store = test_manager();
  command::CommandActorHandle commands;
  command::StopPair stop;
  tavmir_async::mpsc::Receiver<RecordingRequest> recording_requests;
  tavmir_async::mpsc::Receiver<LocalCaptureRequest> local_capture_requests;

  // Delegates so that the channel has a name: its sender initialises `commands`, while its
  // receiver is moved into the actor.
  explicit Actor(bool with_recording = true) : Actor(command::command_channel(), with_recording) {}
  Actor(std::pair<command::CommandActorHandle, command::CommandReceiver> channel, bool with_recording)
      : commands(channel.first), recording_requests(make_recording()), local_capture_requests(make_local_capture()) {
    command::CommandActorContext context{commands, store, std::nullopt, {}, {}, {}};
    // With false the context's slot stays empty, although the handle and its queue exist.
    if (with_recording) context.recording.emplace(*recording_tx);
    context.local_capture.emplace(*local_capture_tx);
    stop = run(command_test::spawn_command_actor(std::move(context), std::move(channel.second)));
  }
  ~Actor() {
    // Waits for the loop to end, so no command is still being handled while the members are
    // destroyed.
    stop.shutdown_token.cancel();
    stop.stopped_token.blocking_wait();
  }

  void send(GenericCommand c) { run(commands.send(std::move(c))); }
  // Returned by value, so a test can inspect it while the actor goes on.
  store::Store state() { return run(store.view().read()); }

  // Waits (at most 5 s) until `done` holds for the store.
  template <class F>
  bool wait_until(F done) {
    // The steady clock isn't moved by changes to the system time. `done` sees a fresh copy of the
    // store in each round.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (done(state())) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // The name of the next request the recording handle was sent ("" when none came within 5 s).
  std::string next_recording() { return next(recording_requests); }
  std::string next_local_capture() { return next(local_capture_requests); }

 private:
  tavmir_async::mpsc::Receiver<RecordingRequest> make_recording() {
    auto [tx, rx] = tavmir_async::mpsc::channel<RecordingRequest>(32);
    // Fills the handle as a side effect. The structured binding `rx` isn't moved implicitly on
    // return, hence the std::move below.
    recording_tx.emplace(std::move(tx), std::make_shared<actors::recording::StartGate>());
    return std::move(rx);
  }
  tavmir_async::mpsc::Receiver<LocalCaptureRequest> make_local_capture() {
    namespace lc = actors::local_capture;
    auto [tx, rx] = tavmir_async::mpsc::channel<LocalCaptureRequest>(32);
    // No receiver is kept for the two event senders, and the stop pair belongs to no running
    // actor.
    local_capture_tx.emplace(std::move(tx), lc::EventSender(lc::kEventCapacity), lc::EventSender(lc::kReportCapacity),
                             tavmir_async::StopPair{});
    return std::move(rx);
  }
  template <class Request>
  static std::string next(tavmir_async::mpsc::Receiver<Request>& rx) {
    auto got = run([](tavmir_async::mpsc::Receiver<Request>& r) -> tavmir_async::Task<std::optional<Request>> {
      co_return co_await tavmir_async::timeout(5s, r.recv());
    }(rx));
    return got ? std::string(request_name(*got)) : "";
  }
};

using command_test::lines_of;
using command_test::wait_lines;

}  // namespace capture_test
