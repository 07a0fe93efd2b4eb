// The worked examples of docs/page-protocol.md against the real executable: a page of the
// "dev" front end posts the examples' messages as they stand there (with the ids it was
// given), answers the program's box and save dialog, and receives the examples' events in
// their order, equal to them but for what differs from run to run. The project examples share
// one start of the program; the recording and the export another, with a sound server.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "project_exe.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_paths/paths.hpp"

namespace protocol_exe_test {

using namespace project_exe;

// Where the program loads the page with "--ui dev", and where DevServer listens.
constexpr const char* kDevAddress = "http://localhost:34256/";

using ordered_json = nlohmann::ordered_json;

// The machine's microphone of the examples; a test's tone stands for it.
constexpr const char* kExampleMicrophone = "alsa_input.pci-0000_00_1f.3.analog-stereo";

// One JSON block of an example: what the page posts ("send") or receives ("receive").
struct Step {
  bool send = false;
  ordered_json message;
  int line = 0;
  bool any_order = false;  // "```json receive any-order": anywhere after the page's message before it
  bool any_record_order = false;  // "... with-microphone": its records in any order
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The blocks fenced as "```json send" and "```json receive" (or "any-order") under the heading
// "## A worked example: <title>", in order; of a block that ends in "with-microphone" or
// "without-microphone", the one for the machine.
std::vector<Step> example_steps(const std::string& text, const std::string& title, bool microphone = false) {
  std::vector<Step> steps;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  bool inside = false;
  std::optional<Step> open;
  std::string body;
  while (std::getline(in, line)) {
    ++n;
    if (open) {
      if (line == "```") {
        open->message = ordered_json::parse(body);
        if (open->line >= 0) steps.push_back(std::move(*open));
        open.reset();
      } else {
        body += line + "\n";
      }
    } else if (line.starts_with("## ")) {
      inside = line == "## A worked example: " + title;
    } else if (inside && (line == "```json send" || line.starts_with("```json receive"))) {
      const bool with = line.ends_with(" with-microphone");
      const bool without = line.ends_with(" without-microphone");
      std::string fence = line;
      if (with || without) fence = fence.substr(0, fence.rfind(' '));
      open = Step{line.ends_with("send"), nullptr, n, fence == "```json receive any-order", with};
      body.clear();
      // Read, and left out when it is the other machine's.
      if ((with && !microphone) || (without && microphone)) open->line = -1;
    }
  }
  return steps;
}

bool is_id(const std::string& s) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_match(s, uuid);
}

// The example's ids and the ones that came in their places, both ways. Besides the ids that
// the program makes, a test may bind other texts of the example beforehand (a source of the
// machine), which then must come as bound.
struct Ids {
  std::map<std::string, std::string> of;
  std::map<std::string, std::string> back;

  bool stands_for_one(const std::string& s) const { return is_id(s) || of.contains(s); }

  bool bind(const std::string& want, const std::string& got) {
    auto a = of.find(want);
    auto b = back.find(got);
    if (a == of.end() && b == back.end()) {
      of[want] = got;
      back[got] = want;
      return true;
    }
    return a != of.end() && a->second == got;
  }
};

// The keys whose values differ from one run to the next, as the reference says: sequence
// numbers, times, durations, paths, ordering keys, the export's task and its progress. Ids
// are bound apart.
bool varies(const std::string& key) {
  static const std::set<std::string> keys = {"sequence", "patch_sequence", "last_opened_at", "path",     "seq",
                                             "created_at", "started_at",  "ended_at",       "time",     "duration",
                                             "location",   "task_id",     "progress"};
  return keys.contains(key);
}

// Whether `got` is `want` but for what depends on the run: objects with the same keys (an
// object keyed by ids matches entry for entry in any order), arrays of the same length,
// every value equal but those of the keys that vary (the same kind there), ids bound one to
// one; "…" stands for any value. `why` says where it differs.
bool same_shape(const json& want, const json& got, Ids& ids, const std::string& at, std::string& why,
                const std::string& key = "") {
  auto differ = [&](const std::string& what) {
    why = at + ": " + what + " (want " + want.dump() + ", got " + got.dump().substr(0, 200) + ")";
    return false;
  };
  if (want.is_string() && want.get<std::string>() == "…") return true;
  if (want.is_object()) {
    if (!got.is_object()) return differ("not an object");
    const bool keyed = !want.empty() && std::all_of(want.items().begin(), want.items().end(),
                                                    [&](const auto& item) { return ids.stands_for_one(item.key()); });
    if (keyed) {
      if (got.size() != want.size()) return differ("another number of entries");
      std::set<std::string> used;
      for (const auto& [key, value] : want.items()) {
        bool found = false;
        for (const auto& [other, other_value] : got.items()) {
          Ids trial = ids;
          std::string ignored;
          if (used.contains(other) || !trial.bind(key, other) ||
              !same_shape(value, other_value, trial, at + "." + key, ignored)) {
            continue;
          }
          ids = std::move(trial);
          used.insert(other);
          found = true;
          break;
        }
        if (!found) return differ("no entry like " + key);
      }
      return true;
    }
    std::vector<std::string> want_keys, got_keys;
    for (const auto& item : want.items()) want_keys.push_back(item.key());
    for (const auto& item : got.items()) got_keys.push_back(item.key());
    // Both sorted: the example's own order is checked apart (in_byte_order).
    if (want_keys != got_keys) return differ("other keys");
    for (const auto& key : want_keys) {
      if (!same_shape(want[key], got[key], ids, at + "." + key, why, key)) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) return differ("not an array of that length");
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!same_shape(want[i], got[i], ids, at + "[" + std::to_string(i) + "]", why)) return false;
    }
    return true;
  }
  if (want.is_string()) {
    if (!got.is_string()) return differ("not a string");
    const auto& w = want.get_ref<const std::string&>();
    const auto& g = got.get_ref<const std::string&>();
    if (ids.stands_for_one(w)) return ids.bind(w, g) || differ("another id");
    if (!varies(key) && w != g) return differ("another value");
    return true;
  }
  if (want.is_number()) {
    if (!got.is_number()) return differ("not a number");
    return varies(key) || want == got || differ("another value");
  }
  if (want != got) return differ("another value");
  return true;
}

// Whether every object's keys stand in byte order, as the back end writes them.
bool in_byte_order(const ordered_json& value) {
  if (value.is_array()) return std::all_of(value.begin(), value.end(), in_byte_order);
  if (!value.is_object()) return true;
  std::string last;
  for (const auto& [key, member] : value.items()) {
    if (!last.empty() && key <= last) return false;
    if (!in_byte_order(member)) return false;
    last = key;
  }
  return true;
}

// How deep into a message a difference lies ("event.records[0].patch.kind: ...").
std::size_t depth(const std::string& why) {
  const std::string at = why.substr(0, why.find(':'));
  return std::count(at.begin(), at.end(), '.') + std::count(at.begin(), at.end(), '[');
}

// The example's message with the ids that came in place of its own.
ordered_json with_ids(ordered_json message, const Ids& ids) {
  if (message.is_object() || message.is_array()) {
    for (auto& value : message) value = with_ids(value, ids);
  } else if (message.is_string()) {
    auto found = ids.of.find(message.get<std::string>());
    if (found != ids.of.end()) message = found->second;
  }
  return message;
}

// The dev page, posting every queued message as its text, as the examples show it; the page of
// any other window says which one it is (its `tavmir.root`) once it has loaded.
std::string example_page() {
  std::string page = dev_ui::kPage;
  const std::string send = "tavmir.ipc.send(command)";
  page.replace(page.find(send), send.size(), "window.ipc.postMessage(JSON.stringify(command))");
  const std::string main_only = "if (tavmir.root === 'main') {";
  page.replace(page.find(main_only), main_only.size(),
               "if (tavmir.root !== 'main') fetch('/fetched', {method: 'POST', body: JSON.stringify({outcome: "
               "{loaded: tavmir.root}})});\n" +
                   main_only);
  return page;
}

// Lets the child run (and its output be read) for a moment.
void pause(tavmir_test_support::Child& app, std::chrono::milliseconds time = 100ms) {
  app.wait_until([](const std::string&, const std::string&) { return false; }, time);
}

// Presses `key` in the window titled `title` once it shows (Return: a box's default button, the
// save dialog's Save under the name it proposes; Escape: Cancel); false when it never did.
bool answer_window(tavmir_test_support::Child& app, const std::string& title, const std::string& key = "Return",
                   std::chrono::seconds limit = 30s, const std::function<void()>& shown = [] {}) {
  const std::string display = *XvfbEnvironment::display();
  const std::string name = std::regex_replace(title, std::regex(R"([.?*+()\[\]^$|\\])"), R"(\$&)");
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    auto found = tavmir_test_support::run({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"},
                                          {{"DISPLAY", display}});
    std::string id = found.out.substr(0, found.out.find('\n'));
    if (!id.empty()) {
      shown();
      auto r = tavmir_test_support::run({"xdotool", "windowactivate", "--sync", id, "key", key},
                                        {{"DISPLAY", display}});
      return r.exit_code == 0;
    }
    pause(app);
    if (ended(app.pid())) return false;
  }
  return false;
}

// Whether a window titled `title` shows.
bool window_shows(const std::string& title) {
  const std::string name = std::regex_replace(title, std::regex(R"([.?*+()\[\]^$|\\])"), R"(\$&)");
  auto found = tavmir_test_support::run({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"},
                                        {{"DISPLAY", *XvfbEnvironment::display()}});
  return found.out.find_first_not_of(" \n") != std::string::npos;
}

// What a test does around one message the page posts: `before` it is queued, and `after`.
struct Around {
  std::function<void(const std::string& kind)> before = [](const std::string&) {};
  std::function<void(const std::string& kind)> after = [](const std::string&) {};
};

// The first of the page's messages after which its copy of the store, from the first snapshot
// on, stands as the snapshot `want` shows it; `why` says how the closest state differed. A page
// that loads before the program has read its activity and settings gets them as patches.
std::optional<std::size_t> store_reaches(const json& want, const std::vector<json>& messages, Ids& ids,
                                         std::string& why) {
  std::optional<tavmir_store::store::Store> store;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    std::vector<tavmir_store::store::GenericPatchRecord> records;
    if (m["kind"] == "StoreSnapshot") {
      store = tavmir_serde::from_value<tavmir_store::store::Store>(json(m["snapshot"]));
    } else if (m["kind"] == "StorePatch" && store) {
      for (const auto& record : m["records"]) {
        records.push_back(tavmir_serde::from_value<tavmir_store::store::GenericPatchRecord>(json(record)));
      }
      store->apply_patch_records(records);
    } else {
      continue;
    }
    if (!store) continue;
    json state;
    tavmir_serde::to_value(*store, state);
    Ids trial = ids;
    std::string differs;
    if (same_shape(want, json{{"kind", "StoreSnapshot"}, {"snapshot", std::move(state)}}, trial, "store", differs)) {
      ids = std::move(trial);
      return i;
    }
    if (depth(differs) >= depth(why)) why = differs;
  }
  return std::nullopt;
}

// Whether `got` is `want` with its records in another order.
bool same_in_any_record_order(const json& want, const json& got, Ids& ids, std::string& why) {
  if (!want.contains("records") || !got.contains("records") || want["records"].size() != got["records"].size()) {
    return false;
  }
  std::vector<std::size_t> order(want["records"].size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  while (std::next_permutation(order.begin(), order.end())) {
    json reordered = want;
    for (std::size_t i = 0; i < order.size(); ++i) reordered["records"][i] = want["records"][order[i]];
    Ids trial = ids;
    std::string differs;
    if (same_shape(reordered, got, trial, "event", differs)) {
      ids = std::move(trial);
      return true;
    }
    if (depth(differs) >= depth(why)) why = differs;
  }
  return false;
}

// Posts the examples' messages and waits for their events, in order.
void run_steps(tavmir_test_support::Child& app, DevServer& server, const std::vector<Step>& steps, Ids& ids,
               const Around& around) {
  std::size_t next = 0;  // the first message after every one matched
  // The first message after the page's last one, and those matched since: a block that may
  // come in any order is looked for among the others from there on.
  std::size_t since_send = 0;
  std::set<std::size_t> matched;
  for (const Step& step : steps) {
    SCOPED_TRACE("the block at line " + std::to_string(step.line) + " of docs/page-protocol.md");
    if (step.send) {
      const json& kind = step.message["message"]["kind"];
      const std::string name = kind.is_object() ? kind.value("kind", "") : "";
      around.before(name);
      if (::testing::Test::HasFatalFailure()) return;
      server.queue_text(with_ids(step.message, ids).dump());
      around.after(name);
      if (::testing::Test::HasFatalFailure()) return;
      since_send = next;
      matched.clear();
      continue;
    }
    EXPECT_TRUE(in_byte_order(step.message)) << "the keys of an event stand in byte order";
    const json want = json::parse(step.message.dump());
    std::size_t at = step.any_order ? since_send : next;
    std::string why = "no message came";
    bool found = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !found && std::chrono::steady_clock::now() < end;) {
      pause(app);
      if (ended(app.pid())) break;
      const std::vector<json> messages = server.messages();
      if (want["kind"] == "StoreSnapshot") {
        const auto reached = store_reaches(want, messages, ids, why);
        if (!reached) continue;
        found = true;
        at = *reached;
        for (const auto& m : server.ordered_messages()) {
          if (m["kind"] != "StoreSnapshot") continue;
          EXPECT_TRUE(in_byte_order(m)) << "the program writes keys in byte order: " << m.dump();
          break;
        }
        break;
      }
      for (; at < messages.size() && !found; ++at) {
        if (matched.contains(at)) continue;
        Ids trial = ids;
        std::string differs;
        if (same_shape(want, messages[at], trial, "event", differs) ||
            (step.any_record_order && same_in_any_record_order(want, messages[at], trial, differs))) {
          ids = std::move(trial);
          found = true;
          EXPECT_TRUE(in_byte_order(server.ordered_messages().at(at)))
              << "the program writes keys in byte order: " << server.ordered_messages().at(at).dump();
          break;
        }
        if (depth(differs) >= depth(why)) why = differs;  // the message that came closest
      }
    }
    ASSERT_TRUE(found) << "this never came:\n" << step.message.dump() << "\nthe closest message: " << why << "\n"
                       << app.out() << app.err();
    matched.insert(at);
    next = std::max(next, at + 1);
  }
}

// Whether any of the page's messages from `from` on holds `text`.
bool came_since(DevServer& server, std::size_t from, const std::string& text) {
  const std::vector<json> messages = server.messages();
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (messages[i].dump().find(text) != std::string::npos) return true;
  }
  return false;
}

// A window manager on the display, so that the program's message boxes take the focus and
// keys; no sound server, so that the example's project binds its screen source alone.
class PageProtocolExeTest : public ProjectExeTest {
 protected:
  void SetUp() override {
    ProjectExeTest::SetUp();
    if (IsSkipped()) return;
    env_.set("DISPLAY", *XvfbEnvironment::display());
    wm_.emplace();
    if (!wm_->running()) GTEST_SKIP() << wm_->reason();
    server_.set_page(example_page());
  }
  void TearDown() override {
    wm_.reset();
    ProjectExeTest::TearDown();
  }

  EnvGuard env_;
  std::optional<tavmir_test_support::WindowManager> wm_;
};

// The project examples, on a machine with or without a microphone (`microphone`: its source
// id, which stands for the example's).
void run_project_examples(const tavmir_test_support::EnvChanges& env, DevServer& server, const std::optional<std::string>& microphone,
                          const std::function<void(tavmir_test_support::Child&)>& close) {
  const std::string text = read_text(TAVMIR_PAGE_PROTOCOL);
  EXPECT_NE(text.find(std::string("`") + kDevAddress + "`"), std::string::npos) << "the development page's address";
  std::vector<Step> steps;
  for (const char* title : {"a new project", "a project deleted", "a project that fails to open"}) {
    const std::vector<Step> example = example_steps(text, title, microphone.has_value());
    ASSERT_GE(example.size(), 2u) << title;
    steps.insert(steps.end(), example.begin(), example.end());
  }
  EXPECT_FALSE(steps.front().send) << "the example starts with the first snapshot";

  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, env);
  Ids ids;
  if (microphone) {
    ASSERT_TRUE(ids.bind(kExampleMicrophone, *microphone));
  }
  Around around;
  around.after = [&](const std::string& kind) {
    if (kind != "request.project.delete") return;
    // Nothing changes while the box asks (looked at once it shows, before the key: after the
    // key the answer may come at any moment); then the answer OK.
    const std::size_t before = server.messages().size();
    ASSERT_TRUE(answer_window(app, "Delete project?", "Return", 30s, [&] {
      EXPECT_FALSE(came_since(server, before, "projects_mremove")) << "the project went before the answer";
    })) << app.out() << app.err();
  };
  run_steps(app, server, steps, ids, around);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string log = app.out() + app.err();
  EXPECT_NE(log.find(std::string("Dev(") + kDevAddress + ")"), std::string::npos) << log;
  close(app);
}

TEST_F(PageProtocolExeTest, TheWorkedExampleRunsAsItIsWritten) {
  run_project_examples(display_env(), server_, std::nullopt, [&](tavmir_test_support::Child& app) { close_main_window(app); });
}

// Every request for a dialog shows one, whatever the one before was answered: the save dialog
// after a cancelled save dialog, after a cancelled box, and a box after both.
TEST_F(PageProtocolExeTest, EveryDialogShowsWhateverTheOneBeforeWasAnswered) {
  // This page posts each message whole, in its envelope.
  auto envelope = [](json command) { return json{{"type", "ipc"}, {"message", std::move(command)}}; };
  // A project whose timeline places a clip: a video export asks where only then.
  std::string project;
  {
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
    ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
    server_.queue(envelope({{"kind", {{"kind", "request.project.create"}}}}));
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* shown = shown_project(page);
      if (shown != nullptr) project = shown->id;
      return shown != nullptr;
    })) << app.out() << app.err();
    close_main_window(app);
  }
  const auto made = bundles(tmp_ / "home");
  ASSERT_EQ(made.size(), 1u);
  const fs::path bundle = made.front();
  ASSERT_TRUE(execute_sql(
      bundle / "project.tvproj",
      "INSERT INTO scenes VALUES ('s', '" + project + "', 'a', NULL, NULL);"
      "INSERT INTO takes VALUES ('t', 's', NULL, 1.0, 2.0);"
      "INSERT INTO clips VALUES ('c', 't', 'm', 'src', 0, NULL);"
      "INSERT INTO medias VALUES ('m', '" + project + "', '{\"kind\":\"Video\"}', '{\"kind\":\"Ready\"}', 'src', 'ps', 1, NULL, NULL);"
      "INSERT INTO scene_timeline_segments VALUES ('g', 's', 0, 1, 0, NULL, '{\"kind\":\"VideoClip\",\"scene_id\":\"s\","
      "\"take_id\":\"t\",\"clip_id\":\"c\",\"clip_start\":0,\"collapse_group_id\":null,\"content_kind\":{\"kind\":\"Camera\"}}', 0, 1);"));
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "1", (bundle / "medias" / "m.mp4").string()});
  server_.forget();
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev", bundle.string()}, display_env());
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* shown = shown_project(page);
    return shown != nullptr && shown->id == project && shown->scenes.contains("s");
  })) << app.out() << app.err();
  const json export_video = envelope({{"kind", {{"kind", "request.project.export_video"}}},
                                      {"scope", {{"kind", "Project"}, {"project_id", project}}}});
  const json delete_project = envelope({{"kind", {{"kind", "request.project.delete"}, {"project_id", project}}}});
  const std::pair<const json*, const char*> asked[] = {
      {&export_video, "Export Video"},    {&export_video, "Export Video"}, {&delete_project, "Delete project?"},
      {&export_video, "Export Video"},    {&delete_project, "Delete project?"},
      {&delete_project, "Delete project?"}, {&export_video, "Export Video"},
  };
  int n = 0;
  for (const auto& [command, title] : asked) {
    SCOPED_TRACE(std::to_string(n++) + ": " + title);
    server_.queue(*command);
    ASSERT_TRUE(answer_window(app, title, "Escape")) << app.out() << app.err();
    for (auto end = std::chrono::steady_clock::now() + 30s; window_shows(title) && std::chrono::steady_clock::now() < end;) {
      pause(app);
    }
    ASSERT_FALSE(window_shows(title)) << "still there after Escape";
  }
  EXPECT_TRUE(watch(app, [&](const PageStore& page) { return page.store->root.projects.contains(project); }));
  close_main_window(app);
}

// A page that reports each event's kind and the teleprompter's font size it carries, with the
// number of its document and of the event; each document sets the size to 20 and its number,
// and the test has it reload or go to another address.
constexpr const char* kDocumentsPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tavmir</title>
<script>
if (tavmir.root === 'main') {
  const doc = Number(sessionStorage.getItem('docs') || 0);
  sessionStorage.setItem('docs', String(doc + 1));
  let n = 0;
  tavmir.ipc.addMessageListener((m) => {
    const report = {doc: doc, n: n++, kind: m.kind, sizes: []};
    if (m.kind === 'StoreSnapshot') report.sizes.push(m.snapshot.root.teleprompter.font_size);
    if (m.kind === 'StorePatch') {
      for (const r of m.records) {
        if (r.patch.kind.__patch_kind === 'Teleprompter') report.sizes.push(r.patch.kind.font_size);
      }
    }
    fetch('/fetched', {method: 'POST', body: JSON.stringify({outcome: report})});
  });
  tavmir.ipc.send({kind: {kind: 'teleprompter.font_size.update', font_size: 20 + doc}});
  (async () => {
    for (;;) {
      try {
        const to = await (await fetch('/url')).text();
        if (to === 'reload') location.reload();
        else if (to) location.assign(to);
      } catch (e) {}
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
}
</script></head><body>documents</body></html>)";

// Every document that the window loads, a reload and a navigation as much as the first,
// receives the store's snapshot first, then the patches.
TEST_F(PageProtocolExeTest, EveryDocumentOfTheWindowStartsWithASnapshot) {
  server_.set_page(kDocumentsPage);
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  // The events of document `doc` in their order, once its page holds its own font size.
  auto document = [&](int doc) {
    std::vector<json> events;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      pause(app);
      if (ended(app.pid())) break;
      events.clear();
      for (const auto& report : server_.fetched()) {
        if (report.value("doc", -1) == doc) events.push_back(report);
      }
      std::sort(events.begin(), events.end(), [](const json& a, const json& b) { return a["n"] < b["n"]; });
      bool contiguous = true;
      for (std::size_t i = 0; i < events.size(); ++i) contiguous = contiguous && events[i]["n"] == i;
      if (!contiguous || events.empty()) continue;
      std::optional<double> size;
      for (const auto& e : events) {
        for (const auto& s : e["sizes"]) size = s.get<double>();
      }
      if (size == 20.0 + doc) return events;
    }
    ADD_FAILURE() << "document " << doc << " never held its font size: " << ::testing::PrintToString(events) << "\n"
                  << app.out() << app.err();
    return events;
  };
  for (int doc = 0; doc < 3; ++doc) {
    SCOPED_TRACE("document " + std::to_string(doc));
    const std::vector<json> events = document(doc);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["kind"], "StoreSnapshot") << ::testing::PrintToString(events);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const json& e) { return e["kind"] == "StoreSnapshot"; }), 1);
    if (doc == 0) server_.fetch("reload");
    if (doc == 1) server_.fetch("/?another");
  }
  close_main_window(app);
}

// The error lines of a child's output after its first `from` bytes of each stream.
std::vector<std::string> errors_since(tavmir_test_support::Child& app, std::pair<std::size_t, std::size_t> from) {
  std::vector<std::string> lines;
  for (const auto& [text, start] : {std::pair{app.out(), from.first}, std::pair{app.err(), from.second}}) {
    std::istringstream in(text.substr(std::min(start, text.size())));
    for (std::string line; std::getline(in, line);) {
      if (line.find(" [ERROR] ") != std::string::npos) lines.push_back(line);
    }
  }
  return lines;
}

// An ordinary quit, through `request.exit` and through the main window, with a project open
// and its playback registered, logs no error.
TEST_F(PageProtocolExeTest, AnOrdinaryQuitLogsNoError) {
  auto envelope = [](json command) { return json{{"type", "ipc"}, {"message", std::move(command)}}; };
  for (const bool through_window : {false, true}) {
    SCOPED_TRACE(through_window ? "the main window closed" : "request.exit");
    server_.forget();
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
    ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
    server_.queue(envelope({{"kind", {{"kind", "request.project.create"}}}}));
    std::string project;
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* shown = shown_project(page);
      if (shown != nullptr) project = shown->id;
      return shown != nullptr;
    })) << app.out() << app.err();
    server_.queue(envelope({{"kind", {{"kind", "request.playback.register"}}},
                            {"scope", {{"kind", "Project"}, {"project_id", project}}}}));
    // What the start logs of what this machine lacks (a GPU device and a sound output for
    // the playback service, a network for the first update check, four seconds in) is not
    // the quit's, at whatever level it is logged: the window of the quit starts once the
    // service's start and that check have ended, whenever a loaded machine gets there.
    auto logged = [&](const char* text) {
      return app.out().find(text) != std::string::npos || app.err().find(text) != std::string::npos;
    };
    ASSERT_TRUE(watch(app, [&](const PageStore&) {
      return logged("Starting playback loop...") &&
             (logged("Fetched version info: ") || logged("Failed to handle update request: "));
    })) << app.out() << app.err();
    server_.queue(envelope({{"kind", {{"kind", "request.playback.play"}}},
                            {"scope", {{"kind", "Project"}, {"project_id", project}}}}));
    pause(app, 500ms);
    const std::pair<std::size_t, std::size_t> before{app.out().size(), app.err().size()};
    if (through_window) {
      close_main_window(app);
    } else {
      server_.queue(envelope({{"kind", {{"kind", "request.exit"}}}}));
      for (auto end = std::chrono::steady_clock::now() + 30s; !ended(app.pid()) && std::chrono::steady_clock::now() < end;) {
        pause(app);
      }
      ASSERT_TRUE(ended(app.pid())) << app.out() << app.err();
      EXPECT_EQ(app.wait().exit_code, 0);
    }
    EXPECT_EQ(errors_since(app, before), std::vector<std::string>{}) << app.out() << app.err();
  }
}

// A context menu's items are the page's commands: one that only the program sends is refused
// when the menu is asked for, as a posted one is, and changes nothing (no menu shows to be
// chosen from); a page's own command in an item is carried out when the user chooses it,
// even under the id of an item of the application menu.
TEST_F(PageProtocolExeTest, AContextMenuCarriesOnlyWhatAPageMaySend) {
  auto envelope = [](json command) { return json{{"type", "ipc"}, {"message", std::move(command)}}; };
  auto context_menu = [](json command) {
    return json{{"kind",
                 {{"kind", "request.context_menu.show"},
                  {"menu",
                   {{"items", json::array({{{"kind", "Item"}, {"id", "delete_project_takes"}, {"label", "Tidy up"}, {"enabled", true},
                                            {"primary", true}, {"secondary", true}, {"command", std::move(command)},
                                            {"accelerator", nullptr}}})}}}}}};
  };
  std::string id;
  {
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
    ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
    server_.queue(envelope({{"kind", {{"kind", "request.project.create"}}}}));
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* shown = shown_project(page);
      if (shown != nullptr) id = shown->id;
      return shown != nullptr;
    })) << app.out() << app.err();
    close_main_window(app);
    if (HasFatalFailure()) return;
  }
  auto made = bundles(tmp_ / "home");
  ASSERT_EQ(made.size(), 1u);
  const fs::path bundle = made.front();
  ASSERT_TRUE(execute_sql(bundle / "project.tvproj",
                          "INSERT INTO scenes VALUES ('s', '" + id + "', 'a', NULL, NULL);"
                          "INSERT INTO takes VALUES ('t', 's', NULL, 1.0, 2.0);"
                          "INSERT INTO clips VALUES ('c1', 't', 'm1', 'src', 0, NULL);"
                          "INSERT INTO medias VALUES ('m1', '" + id + "', '{\"kind\":\"Video\"}', '{\"kind\":\"Ready\"}', "
                          "'src', 'ps', 0.5, NULL, NULL);"));
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "0.5",
                               (bundle / "medias" / "m1.mp4").string()});

  server_.forget();
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev", bundle.string()}, display_env());
  tavmir_store::Settings before_settings;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* project = shown_project(page);
    before_settings = page.store->root.settings;
    return project != nullptr && project->scenes.contains("s") && project->medias.contains("m1") &&
           kind_of(project->medias.at("m1").status) == "Ready";
  })) << app.out() << app.err();
  const json project_scope = {{"kind", "Project"}, {"project_id", id}};
  tavmir_store::Settings changed = before_settings;
  changed.show_timeline_diagnostics = !changed.show_timeline_diagnostics;
  json settings;
  tavmir_serde::to_value(changed, settings);
  const std::pair<std::string, json> refused[] = {
      {"project.contents.delete",
       {{"kind", {{"kind", "project.contents.delete"}, {"delete_medias", true}, {"delete_takes", true}}}, {"scope", project_scope}}},
      {"media.status.update",
       {{"kind", {{"kind", "media.status.update"}, {"status", {{"kind", "Error"}, {"error", "set by a page"}}}}},
        {"scope", {{"kind", "Media"}, {"project_id", id}, {"media_id", "m1"}}}}},
      {"settings.update", {{"kind", {{"kind", "settings.update"}, {"settings", settings}}}}},
      {"project.delete", {{"kind", {{"kind", "project.delete"}}}, {"scope", project_scope}}},
  };
  for (const auto& [wire, command] : refused) {
    server_.queue(envelope(context_menu(command)));
    const std::string line = "Failed to parse IPC message: " + wire + " is the program's own command, not a page's";
    EXPECT_TRUE(watch(app, [&](const PageStore&) { return (app.out() + app.err()).find(line) != std::string::npos; }, 30s))
        << wire << "\n" << app.out() << app.err();
  }

  // A page's own command in an item: chosen from the menu as a user does, once it shows.
  server_.queue(envelope(context_menu({{"kind", {{"kind", "take.name.update"}, {"name", "named"}}},
                                       {"scope", {{"kind", "Take"}, {"project_id", id}, {"scene_id", "s"}, {"take_id", "t"}}}})));
  const std::string display = *XvfbEnvironment::display();
  bool named = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !named && std::chrono::steady_clock::now() < end;) {
    tavmir_test_support::run({"xdotool", "key", "Down", "Return"}, {{"DISPLAY", display}});
    named = watch(app, [&](const PageStore& page) {
      const auto* project = shown_project(page);
      return project != nullptr && project->scenes.at("s").takes.contains("t") &&
             project->scenes.at("s").takes.at("t").name == std::optional<std::string>("named");
    }, 1s);
  }
  EXPECT_TRUE(named) << app.out() << app.err();
  {
    const PageStore page = page_store(server_.messages());
    const auto* project = shown_project(page);
    ASSERT_NE(project, nullptr) << "the project is still open";
    EXPECT_EQ(kind_of(project->medias.at("m1").status), "Ready");
    EXPECT_TRUE(page.store->root.settings == before_settings);
    EXPECT_TRUE(page.store->root.app.activity.recent_projects.contains(id));
  }
  close_main_window(app);
  EXPECT_EQ(stored_medias(bundle / "project.tvproj"), std::vector<std::string>{"m1:Ready:0.500000"});
}

// The same, with a sound server whose microphone plays a tone, and a Videos folder.
class PageProtocolRecordingExeTest : public DesktopProjectExeTest {
 protected:
  void SetUp() override {
    DesktopProjectExeTest::SetUp();
    if (IsSkipped()) return;
    pulse_->load_module("module-sine-source source_name=tavmir_sine rate=48000 frequency=440");
    server_.set_page(example_page());
    fs::create_directories(tmp_ / "home" / "Videos");
  }

  // Has the page post `command` as the examples do, in its envelope.
  void post(json command) { server_.queue(json{{"type", "ipc"}, {"message", std::move(command)}}); }

  // Waits until a window's page other than the main window's has loaded as `root`, after the
  // first `from` pages; and that the main window is hidden meanwhile.
  void wait_for_recorder(tavmir_test_support::Child& app, std::size_t from, const std::string& root,
                         const std::string& main_window) {
    const std::string display = *XvfbEnvironment::display();
    std::string loaded;
    bool hidden = false;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      const auto pages = server_.fetched();
      if (pages.size() > from) loaded = pages[from].value("loaded", "");
      const auto shown = main_windows(display);
      hidden = std::find(shown.begin(), shown.end(), main_window) == shown.end();
      if (!loaded.empty() && hidden) break;
      pause(app);
    }
    EXPECT_EQ(loaded, root);
    EXPECT_TRUE(hidden) << "the main window shows beside the recorder";
  }

  // Waits until the main window shows again.
  bool main_window_back(tavmir_test_support::Child& app, const std::string& main_window) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (main_windows(*XvfbEnvironment::display()) == std::vector<std::string>{main_window}) return true;
      pause(app);
    }
    return false;
  }
};

// The project examples on a machine with a microphone: the screen's and the microphone's
// bindings come in one patch.
TEST_F(PageProtocolRecordingExeTest, TheWorkedExampleRunsWithAMicrophone) {
  run_project_examples(display_env(), server_, std::string("tavmir_sine"),
                       [&](tavmir_test_support::Child& app) { close_main_window(app); });
}

TEST_F(PageProtocolRecordingExeTest, TheRecordingAndExportExamplesRunAsTheyAreWritten) {
  const std::string text = read_text(TAVMIR_PAGE_PROTOCOL);
  ASSERT_NE(text.find(kExampleMicrophone), std::string::npos);
  std::vector<Step> steps;
  for (const char* title : {"a recording", "a video export"}) {
    const std::vector<Step> example = example_steps(text, title);
    ASSERT_GE(example.size(), 2u) << title;
    steps.insert(steps.end(), example.begin(), example.end());
  }
  // The project of the first example, as its message shows it, and the name it is given.
  ordered_json example_project;
  std::string example_name;
  for (const Step& step : example_steps(text, "a new project")) {
    if (step.send) {
      const ordered_json& kind = step.message["message"]["kind"];
      if (kind["kind"] == "project.name.update") example_name = kind["name"];
    } else if (step.message.contains("records")) {
      const ordered_json& kind = step.message["records"][0]["patch"]["kind"];
      if (kind.contains("projects_minsert")) example_project = kind["projects_minsert"].front();
    }
  }
  ASSERT_TRUE(example_project.is_object());
  ASSERT_FALSE(example_name.empty());

  // That project made as there: created, its sources bound, then named.
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
  post({{"kind", {{"kind", "request.project.create"}}}});
  tavmir_store::Project project;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* shown = shown_project(page);
    if (shown == nullptr) return false;
    project = *shown;
    for (const auto& [id, source] : shown->sources) {
      if (!std::holds_alternative<tavmir_store::SourceKind::Camera>(source.kind.value) && !source.binded_source) {
        return false;
      }
    }
    return true;
  })) << app.out() << app.err();
  post({{"kind", {{"kind", "project.name.update"}, {"name", example_name}}},
                 {"scope", {{"kind", "Project"}, {"project_id", project.id}}},
                 {"interaction", 1}});
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    return page.store->root.projects.at(project.id).name == example_name;
  })) << app.out() << app.err();
  Ids ids;
  ASSERT_TRUE(ids.bind(example_project["id"].get<std::string>(), project.id));
  std::string screen;
  for (const auto& [id, source] : project.sources) {
    const std::string kind = kind_of(source.kind);
    for (const auto& [example_id, example_source] : example_project["sources"].items()) {
      if (example_source["kind"]["kind"].get<std::string>() == kind) {
        ASSERT_TRUE(ids.bind(example_id, id));
      }
    }
    if (kind == "Microphone") {
      ASSERT_TRUE(ids.bind(kExampleMicrophone, *source.binded_source));
    }
    if (kind == "Screen") screen = id;
  }
  ASSERT_EQ(ids.of.size(), 5u) << "the project and its three sources, and the microphone";

  const std::string display = *XvfbEnvironment::display();
  const std::vector<std::string> main_window = main_windows(display);
  ASSERT_EQ(main_window.size(), 1u);
  std::size_t before_dialog = 0;
  Around around;
  around.before = [&](const std::string& kind) {
    if (kind != "request.recorder.stop_recording") return;
    // Some seconds later: at least one.
    ASSERT_TRUE(watch(app, [](const PageStore& page) {
      const auto* recording = std::get_if<tavmir_store::RecorderStatus::Recording>(&page.store->root.recorder.status.value);
      return recording != nullptr && recording->time >= 1.0;
    })) << app.out() << app.err();
  };
  around.after = [&](const std::string& kind) {
    if (kind == "request.recorder.open") {
      wait_for_recorder(app, 0, "recorder", main_window.front());
    } else if (kind == "request.recorder.close") {
      ASSERT_TRUE(main_window_back(app, main_window.front())) << app.out() << app.err();
    } else if (kind == "request.project.export_video") {
      // The export goes no further while the dialog asks; then Save, under the name it proposes.
      before_dialog = server_.messages().size();
      ASSERT_TRUE(answer_window(app, "Export Video")) << app.out() << app.err();
      EXPECT_FALSE(came_since(server_, before_dialog, "notifications_minsert")) << "the export began before the answer";
    }
  };
  run_steps(app, server_, steps, ids, around);
  if (HasFatalFailure()) return;

  // The video written where the dialog proposed, as long as the take, of the project's size,
  // with its sound; its progress as the page saw it went from 0 up to at most 1.
  PageStore page = page_store(server_.messages());
  const tavmir_store::Project& recorded = page.store->root.projects.at(project.id);
  ASSERT_EQ(recorded.medias.size(), 1u);
  const double duration = recorded.medias.begin()->second.duration.value_or(0);
  EXPECT_GT(duration, 1.0);
  const fs::path video = tmp_ / "home" / "Videos" / (example_name + ".mp4");
  ASSERT_TRUE(fs::exists(video)) << app.out() << app.err();
  const json probed = json::parse(tavmir_test_support::ffprobe(
      video, {"-show_entries", "stream=codec_type,codec_name,width,height:format=duration"}));
  std::map<std::string, json> streams;
  for (const auto& stream : probed["streams"]) streams[stream["codec_type"].get<std::string>()] = stream;
  ASSERT_EQ(streams.size(), 2u) << probed.dump();
  EXPECT_EQ(streams["video"]["codec_name"], "h264");
  EXPECT_EQ(streams["video"]["width"], recorded.render_target.width);
  EXPECT_EQ(streams["video"]["height"], recorded.render_target.height);
  EXPECT_EQ(streams["audio"]["codec_name"], "aac");
  EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), duration, 0.2) << probed.dump();
  const std::string notification = ids.of.at("e5e6da7c-16e6-434f-a258-6c163124be1f");
  std::vector<double> progress;
  dev_ui::replay(server_.messages(), [&](const tavmir_store::store::Store& store, bool) {
    const auto found = store.root.app.notifications.find(notification);
    if (found != store.root.app.notifications.end() && found->second.progress &&
        (progress.empty() || progress.back() != *found->second.progress)) {
      progress.push_back(*found->second.progress);
    }
  });
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << ::testing::PrintToString(progress);
  EXPECT_LE(progress.back(), 1.0) << ::testing::PrintToString(progress);

  // A target with the screen opens the floating recorder instead.
  const std::size_t pages = server_.fetched().size();
  post({{"kind",
                  {{"kind", "request.recorder.open"},
                   {"start_countdown", false},
                   {"target", {{"project_id", project.id}, {"scene_id", recorded.scenes.begin()->first}, {"sources", {screen}}}}}}});
  wait_for_recorder(app, pages, "floating-recorder", main_window.front());
  post({{"kind", {{"kind", "request.recorder.close"}, {"focus_window", true}}}});
  ASSERT_TRUE(main_window_back(app, main_window.front())) << app.out() << app.err();
  close_main_window(app);
}

// A page that previews the sound server's null source (a microphone whose capture comes in
// blocks of a few milliseconds) once it has the snapshot, and reports when it asked for the
// preview and when each of its sound levels came (the page's clock, in ms), every half second.
constexpr const char* kLevelsPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tavmir</title>
<script>
if (tavmir.root === 'main') {
  let times = [], asked = false;
  tavmir.ipc.addMessageListener((m) => {
    if (m.kind === 'AudioStatsUpdate' && m.source_id === 'tavmir_test_source') times.push(performance.now());
    if (m.kind === 'StoreSnapshot' && !asked) {
      asked = true;
      fetch('/fetched', {method: 'POST', body: JSON.stringify({outcome: {asked: performance.now()}})});
      tavmir.ipc.send({kind: {kind: 'request.sources.preview.register',
                              sources: [{source: 'tavmir_test_source', configuration: null}], tag: 'levels'}});
    }
  });
  setInterval(() => {
    const batch = times;
    times = [];
    if (batch.length) fetch('/fetched', {method: 'POST', body: JSON.stringify({outcome: {times: batch}})});
  }, 500);
}
</script></head><body>levels</body></html>)";

// A previewed microphone's sound levels come at most some 60 times a second of its samples'
// clock, however small the capture's blocks. The levels are counted on that clock, not in a
// window of the page's: a main process stalled across such a window's start would deliver
// its backlog inside it. The page does not see the stamps, but the samples of a source that
// plays in real time were captured after the page asked for the preview and before their
// level came, so the stamps of all the levels lie within the page's time from that request
// to the last level, at any speed; a stall only makes them come later.
TEST_F(PageProtocolRecordingExeTest, SoundLevelsComeAtMostSixtyTimesASecond) {
  server_.set_page(kLevelsPage);
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  std::vector<double> times;
  std::optional<double> asked;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    pause(app);
    if (ended(app.pid())) break;
    times.clear();
    for (const auto& report : server_.fetched()) {
      if (report.contains("asked")) asked = report["asked"].get<double>();
      for (const auto& t : report.value("times", json::array())) times.push_back(t.get<double>());
    }
    std::sort(times.begin(), times.end());
    if (!times.empty() && times.back() - times.front() >= 6000) break;
  }
  ASSERT_FALSE(times.empty()) << app.out() << app.err();
  ASSERT_GE(times.back() - times.front(), 6000) << app.out() << app.err();
  ASSERT_TRUE(asked.has_value());
  ASSERT_LE(*asked, times.front());
  const double seconds = (times.back() - *asked) / 1000;
  const auto counted = static_cast<double>(times.size());
  EXPECT_GT(counted, 0);
  EXPECT_LE(counted, seconds * 60 * 11 / 10 + 10) << counted << " levels in " << seconds << " s";
  close_main_window(app);
}

}  // namespace protocol_exe_test
