// The worked examples of docs/page-protocol.md against the real executable, one start of it
// for all: a page of the "dev" front end posts the examples' messages as they stand there
// (with the ids it was given), answers the program's box, and receives the examples' events
// in their order, equal to them but for what differs from run to run.

#include <algorithm>
#include <chrono>
#include <fstream>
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
#include "tavmir_test_paths/paths.hpp"

namespace protocol_exe_test {

using namespace project_exe;

// Where the program loads the page with "--ui dev", and where DevServer listens.
constexpr const char* kDevAddress = "http://localhost:34256/";

using ordered_json = nlohmann::ordered_json;

// One JSON block of the example: what the page posts ("send") or receives ("receive").
struct Step {
  bool send = false;
  ordered_json message;
  int line = 0;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The blocks fenced as "```json send" and "```json receive", in order.
std::vector<Step> example_steps(const std::string& text) {
  std::vector<Step> steps;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  std::optional<Step> open;
  std::string body;
  while (std::getline(in, line)) {
    ++n;
    if (open) {
      if (line == "```") {
        open->message = ordered_json::parse(body);
        steps.push_back(std::move(*open));
        open.reset();
      } else {
        body += line + "\n";
      }
    } else if (line == "```json send" || line == "```json receive") {
      open = Step{line.ends_with("send"), nullptr, n};
      body.clear();
    }
  }
  return steps;
}

bool is_id(const std::string& s) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_match(s, uuid);
}

// The example's ids and the ones that came in their places, both ways.
struct Ids {
  std::map<std::string, std::string> of;
  std::map<std::string, std::string> back;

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
// numbers, times, paths and ordering keys. Ids are bound apart.
bool varies(const std::string& key) {
  static const std::set<std::string> keys = {"sequence", "patch_sequence", "last_opened_at", "path", "seq",
                                             "created_at"};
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
                                                    [](const auto& item) { return is_id(item.key()); });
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
    if (is_id(w)) return ids.bind(w, g) || differ("another id");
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
  }
  void TearDown() override {
    wm_.reset();
    ProjectExeTest::TearDown();
  }

  // Answers the box titled `title` with its default button, once it shows; false when it
  // never did.
  bool answer_box(tavmir_test_support::Child& app, const std::string& title) {
    const std::string display = *XvfbEnvironment::display();
    const std::string name = std::regex_replace(title, std::regex(R"([.?*+()\[\]^$|\\])"), R"(\$&)");
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      auto found = tavmir_test_support::run({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"},
                                            {{"DISPLAY", display}});
      std::string id = found.out.substr(0, found.out.find('\n'));
      if (!id.empty()) {
        auto r = tavmir_test_support::run({"xdotool", "windowactivate", "--sync", id, "key", "Return"},
                                          {{"DISPLAY", display}});
        return r.exit_code == 0;
      }
      app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
      if (ended(app.pid())) return false;
    }
    return false;
  }

  EnvGuard env_;
  std::optional<tavmir_test_support::WindowManager> wm_;
};

TEST_F(PageProtocolExeTest, TheWorkedExampleRunsAsItIsWritten) {
  const std::string text = read_text(TAVMIR_PAGE_PROTOCOL);
  EXPECT_NE(text.find(std::string("`") + kDevAddress + "`"), std::string::npos) << "the development page's address";
  const std::vector<Step> steps = example_steps(text);
  ASSERT_GE(steps.size(), 4u);
  EXPECT_FALSE(steps.front().send) << "the example starts with the first snapshot";

  // The dev page, posting every queued message as its text, as the example shows it.
  std::string page = dev_ui::kPage;
  const std::string send = "tavmir.ipc.send(command)";
  ASSERT_NE(page.find(send), std::string::npos);
  page.replace(page.find(send), send.size(), "window.ipc.postMessage(JSON.stringify(command))");
  server_.set_page(page);

  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
  Ids ids;
  std::size_t next = 0;  // the first message not matched yet
  for (const Step& step : steps) {
    SCOPED_TRACE("the block at line " + std::to_string(step.line) + " of docs/page-protocol.md");
    if (step.send) {
      server_.queue_text(with_ids(step.message, ids).dump());
      const json& kind = step.message["message"]["kind"];
      if (kind.is_object() && kind.value("kind", "") == "request.project.delete") {
        // Nothing changes while the box asks; then the answer OK.
        const std::size_t before = server_.messages().size();
        ASSERT_TRUE(answer_box(app, "Delete project?")) << app.out() << app.err();
        const std::vector<json> asked = server_.messages();
        for (std::size_t i = before; i < asked.size(); ++i) {
          EXPECT_EQ(asked[i].dump().find("projects_mremove"), std::string::npos) << "the project went before the answer";
        }
      }
      continue;
    }
    EXPECT_TRUE(in_byte_order(step.message)) << "the keys of an event stand in byte order";
    const json want = json::parse(step.message.dump());
    std::string why = "no message came";
    bool found = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !found && std::chrono::steady_clock::now() < end;) {
      app.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
      if (ended(app.pid())) break;
      const std::vector<json> messages = server_.messages();
      for (; next < messages.size() && !found; ++next) {
        Ids trial = ids;
        std::string differs;
        if (same_shape(want, messages[next], trial, "event", differs)) {
          ids = std::move(trial);
          found = true;
          EXPECT_TRUE(in_byte_order(server_.ordered_messages().at(next)))
              << "the program writes keys in byte order: " << server_.ordered_messages().at(next).dump();
        } else if (depth(differs) >= depth(why)) {
          why = differs;  // the message that came closest
        }
      }
    }
    ASSERT_TRUE(found) << "this never came:\n" << step.message.dump() << "\nthe closest message: " << why << "\n"
                       << app.out() << app.err();
  }
  const std::string log = app.out() + app.err();
  EXPECT_NE(log.find(std::string("Dev(") + kDevAddress + ")"), std::string::npos) << log;
  close_main_window(app);
}

}  // namespace protocol_exe_test
