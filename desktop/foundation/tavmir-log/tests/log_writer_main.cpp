// A process that logs as the test tells it, for tests that need real writers.
//
//   tavmir-log-writer (master|slave) [--log-dir DIR] [--name NAME] [--level LEVEL]
//                     [--silence PREFIX=LEVEL]... ACTION...
//
// Actions, in order: "log LEVEL TARGET MESSAGE"; "stream COUNT INTERVAL_MS" (info records
// "record 0", "record 1", ...); "spawn NAME MESSAGE" (runs a slave of the same session that
// logs MESSAGE at info, and waits for it); "hold" (waits until standard input is closed);
// "init-again" (prints the error of a second set-up on standard error).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_log/logger.hpp"

namespace tl = tavmir_log;

namespace {

tl::LevelFilter parse_level(std::string_view s) {
  if (s == "off") return tl::LevelFilter::Off;
  if (s == "error") return tl::LevelFilter::Error;
  if (s == "warn") return tl::LevelFilter::Warn;
  if (s == "info") return tl::LevelFilter::Info;
  if (s == "debug") return tl::LevelFilter::Debug;
  if (s == "trace") return tl::LevelFilter::Trace;
  std::fprintf(stderr, "bad level %s\n", std::string(s).c_str());
  std::exit(64);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 64;
  bool master = args[0] == "master";
  tl::logger::LoggerConfig config;
  config.name = master ? "main" : "slave";
  std::size_t i = 1;
  for (; i < args.size() && args[i].starts_with("--"); i += 2) {
    if (i + 1 >= args.size()) return 64;
    const std::string& v = args[i + 1];
    if (args[i] == "--log-dir") {
      config.log_dir = v;
    } else if (args[i] == "--name") {
      config.name = v;
    } else if (args[i] == "--level") {
      config.level = parse_level(v);
    } else if (args[i] == "--max-sessions") {
      config.max_sessions = std::stoul(v);
    } else if (args[i] == "--silence") {
      auto eq = v.find('=');
      config.target_levels.push_back({parse_level(v.substr(eq + 1)), v.substr(0, eq)});
    } else {
      return 64;
    }
  }
  std::optional<std::filesystem::path> log_dir = config.log_dir;
  try {
    if (master) {
      tl::logger::init_master(config);
    } else {
      tl::logger::init_slave(config);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "init failed: %s\n", tavmir::describe(e).c_str());
    return 70;
  }

  for (; i < args.size(); ++i) {
    const std::string& action = args[i];
    if (action == "log" && i + 3 < args.size()) {
      auto level = static_cast<tl::Level>(parse_level(args[i + 1]));
      tl::log(level, args[i + 2], "{}", args[i + 3]);
      i += 3;
    } else if (action == "stream" && i + 2 < args.size()) {
      int count = std::stoi(args[i + 1]);
      int interval = std::stoi(args[i + 2]);
      for (int n = 0; n < count; ++n) {
        tl::info("writer", "record {}", n);
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
      }
      i += 2;
    } else if (action == "spawn" && i + 2 < args.size()) {
      std::vector<std::string> child = {argv[0], "slave", "--name", args[i + 1]};
      if (log_dir) {
        child.push_back("--log-dir");
        child.push_back(log_dir->string());
      }
      child.insert(child.end(), {"log", "info", "writer", args[i + 2]});
      std::vector<char*> cargv;
      for (auto& s : child) cargv.push_back(s.data());
      cargv.push_back(nullptr);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execv(argv[0], cargv.data());
        std::_Exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      i += 2;
    } else if (action == "hold") {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
    } else if (action == "init-again") {
      try {
        tl::logger::init(config);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "second init: %s\n", tavmir::describe(e).c_str());
      }
    } else {
      std::fprintf(stderr, "bad action %s\n", action.c_str());
      return 64;
    }
  }
  return 0;
}
