#pragma once

// Kinds of the task tests' own, run in real task worker processes (the test binary is its
// own worker). They carry the program's payload records: "test_task" reads what to do from
// its `source_id`, "test_cached" computes a "waveform" from its file's first bytes.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "effempeg/effempeg.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_test_support/process.hpp"

namespace task_test_kinds {

using tavmir::tasks::compute_waveform::ComputeWaveformTaskArgs;
using tavmir::tasks::compute_waveform::ComputeWaveformTaskResult;
using tavmir::tasks::compute_waveform::ComputeWaveformTaskUpdate;
using tavmir::tasks::recover_media::RecoverMediaTaskResult;
using tavmir::tasks::recover_media::RecoverMediaTaskUpdate;
using tavmir::tasks::source_thumbnail::SourceThumbnailTaskArgs;
using tavmir_async::Task;

// What it does, by `source_id`: "updates" (three updates, then the result), "unreadable" (an
// update the main process cannot read, then it waits), "wait_cancel"
// (until cancelled), "abort", "fatal", "throw" (an exception that is not an error value),
// "block" (a blocking sleep of a minute), "sleep:<ms>", anything else returns at once. The
// result's duration is the worker's pid.
struct TestTask {
  static constexpr std::string_view kName = "test_task";
  static constexpr std::string_view kTypePath = "task_test_kinds::TestTask";
  using Args = SourceThumbnailTaskArgs;
  using Result = RecoverMediaTaskResult;
  using Update = RecoverMediaTaskUpdate;
  static constexpr std::size_t kMaxConcurrency = 1;
  static constexpr bool kPoisonous = false;
  static constexpr bool kCacheResults = false;
  static tavmir_task::TaskAffinity affinity(const Args&) { return tavmir::tasks::kind_only_affinity(kName); }

  static Task<Result> execute(std::shared_ptr<tavmir_task::TaskContext> context, const Args& args) {
    const std::string& mode = args.source_id;
    if (mode == "updates") {
      for (float share : {0.25f, 0.5f, 0.75f}) {
        tavmir_task::TaskUpdatePtr update = tavmir_task::make_update(Update{Update::Progress{share}});
        co_await context->send_update(std::move(update));
      }
    } else if (mode == "wait_cancel") {
      co_await context->cancellation_token().cancelled();
      throw tavmir_task::TaskFailure(tavmir_task::TaskError::Cancelled{});
    } else if (mode == "unreadable") {
      // An update the main process cannot read: no update record has this name.
      tavmir_task::TaskUpdatePtr odd = tavmir_task::make_update(SourceThumbnailTaskArgs{"odd"});
      co_await context->send_update(std::move(odd));
      co_await context->cancellation_token().cancelled();
    } else if (mode == "abort") {
      std::abort();
    } else if (mode == "fatal") {
      tavmir::fatal("the body gave up");
    } else if (mode == "throw") {
      throw std::runtime_error("not an error value");
    } else if (mode == "block") {
      tavmir_log::info("task_test_kinds", "blocking in process {}", ::getpid());
      std::this_thread::sleep_for(std::chrono::minutes(1));
    } else if (mode.starts_with("sleep:")) {
      co_await tavmir_async::sleep(std::chrono::milliseconds(std::stoi(mode.substr(6))));
    }
    co_return Result{static_cast<double>(::getpid())};
  }
};

// A cached kind over a file: the "waveform" is the file's first bytes.
struct TestCached {
  static constexpr std::string_view kName = "test_cached";
  static constexpr std::string_view kTypePath = "task_test_kinds::TestCached";
  using Args = ComputeWaveformTaskArgs;
  using Result = ComputeWaveformTaskResult;
  using Update = ComputeWaveformTaskUpdate;
  static constexpr std::size_t kMaxConcurrency = 2;
  static constexpr bool kPoisonous = false;
  static constexpr bool kCacheResults = true;
  static tavmir_task::TaskAffinity affinity(const Args& args) {
    return tavmir::tasks::kind_and_path_affinity(kName, args.path);
  }
  static std::optional<std::filesystem::path> cached_media(const Args& args) { return args.path; }
  static Task<Result> execute(std::shared_ptr<tavmir_task::TaskContext>, const Args& args) {
    std::string bytes = tavmir_test_support::read_file(args.path);
    co_return Result{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  }
};

// Test bodies for two of the program's kinds, found first in the kind table. The picture is
// "png:<source id>" after 100 ms; the source id "product" runs the program's own body, and
// "product:<id>" runs it for the source <id>.
struct TestSourceThumbnail : tavmir::tasks::source_thumbnail::SourceThumbnailTask {
  static Task<Result> execute(std::shared_ptr<tavmir_task::TaskContext> context, const Args& args) {
    if (args.source_id == "product") co_return co_await SourceThumbnailTask::execute(std::move(context), args);
    if (args.source_id.starts_with("product:")) {
      Args real{args.source_id.substr(8)};
      co_return co_await SourceThumbnailTask::execute(std::move(context), real);
    }
    co_await tavmir_async::sleep(std::chrono::milliseconds(100));
    std::string text = "png:" + args.source_id;
    co_return Result{std::vector<std::uint8_t>(text.begin(), text.end())};
  }
};

// The "waveform" is the file's bytes, after 100 ms; a file named "product.wav" runs the
// program's own body.
struct TestComputeWaveform : tavmir::tasks::compute_waveform::ComputeWaveformTask {
  static Task<Result> execute(std::shared_ptr<tavmir_task::TaskContext> context, const Args& args) {
    if (args.path.filename() == "product.wav") co_return co_await ComputeWaveformTask::execute(std::move(context), args);
    co_await tavmir_async::sleep(std::chrono::milliseconds(100));
    std::string bytes = tavmir_test_support::read_file(args.path);
    co_return Result{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  }
};

// For a one-byte stand-in file the thumbnail is "jpg:<file name>@<time>" after 100 ms, but
// one named "stuck.mp4" is never done (a decoder stuck on a hung mount): it says "stuck in
// process <pid>" and waits for its cancel. Any other file runs the program's own body.
struct TestComputeThumbnail : tavmir::tasks::compute_thumbnail::ComputeThumbnailTask {
  static Task<Result> execute(std::shared_ptr<tavmir_task::TaskContext> context, const Args& args) {
    std::error_code ec;
    if (std::filesystem::file_size(args.path, ec) != 1) {
      co_return co_await ComputeThumbnailTask::execute(std::move(context), args);
    }
    if (args.path.filename() == "stuck.mp4") {
      tavmir_log::info("task_test_kinds", "stuck in process {}", ::getpid());
      co_await context->cancellation_token().cancelled();
      throw tavmir_task::TaskFailure(tavmir_task::TaskError::Cancelled{});
    }
    co_await tavmir_async::sleep(std::chrono::milliseconds(100));
    std::ostringstream text;
    text << "jpg:" << args.path.filename().string() << "@" << args.time;
    const std::string bytes = text.str();
    Result result;
    result.thumbnail.bytes.assign(bytes.begin(), bytes.end());
    co_return result;
  }
};

// The program's recovery, except for a file with a "<name>.halt" marker beside it: the marker
// goes, and the body opens the recovery's copy as the program's does (its hidden file beside
// the path, held by this writer) and waits there until its worker is killed.
struct TestRecoverMedia : tavmir::tasks::recover_media::RecoverMediaTask {
  static Task<Result> execute(std::shared_ptr<tavmir_task::TaskContext> context, const Args& args) {
    std::filesystem::path marker = args.path;
    marker += ".halt";
    std::error_code ec;
    if (!std::filesystem::remove(marker, ec)) co_return co_await RecoverMediaTask::execute(std::move(context), args);
    auto copy = effempeg::format::output(args.path.parent_path() / ("recovery-" + args.path.filename().string()),
                                         effempeg::format::Placement::Replace);
    tavmir_log::info("task_test_kinds", "recovery halted in process {}", ::getpid());
    co_await context->cancellation_token().cancelled();
    co_return Result{0};
  }
};

// The program's kinds and these, before the kind table's first use.
inline void register_all() {
  static std::once_flag once;
  std::call_once(once, [] {
    const tavmir_task::TaskKindEntry mine[] = {
        tavmir_task::kind_entry<TestTask>(), tavmir_task::kind_entry<TestCached>(),
        tavmir_task::kind_entry<TestSourceThumbnail>(), tavmir_task::kind_entry<TestComputeWaveform>(),
        tavmir_task::kind_entry<TestComputeThumbnail>(), tavmir_task::kind_entry<TestRecoverMedia>()};
    tavmir_task::add_task_kinds(mine);
    tavmir::tasks::register_kinds();
  });
}

}  // namespace task_test_kinds
