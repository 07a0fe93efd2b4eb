/*
 * Brings module files onto the drive and tells callers where they lie. A request is answered at
 * once if its module is known to be ready; otherwise the reply waits in the actor while a detached
 * task runs initialize_module(), which checks the existing file or downloads a new one. That task
 * shares only the permit with the actor and reports by sending ModuleReady into the actor's own
 * queue, where module_ready() answers the waiting replies. A download passes through FileSink into
 * a temporary file, then the size check, sync, checksum and rename, in that order.
 */
#include "process/main/runtime/actors/module/actor.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "process/main/runtime/actors/jobs/jobs.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_log/log.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main::runtime::actors::module {

namespace fs = std::filesystem;

namespace {

using Request = ModuleActorRequest;

// A module's single permit: taken by the one initialization that runs, never waited for.
using Permit = std::shared_ptr<std::atomic<bool>>;

// Frees the permit on each way out of the initialization, errors and aborts included. Create it
// only after the permit was taken, or it would free one that another task holds.
struct PermitRelease {
  Permit permit;
  ~PermitRelease() { permit->store(false); }
};

// The error's text with every cause, as a log line shows it.
std::string text_of(const std::exception_ptr& e) { return tavmir::Error::from(e).alternate_form(); }

// Rounds down, so 1 of 3 gives 33. An unknown total is passed as 0 and gives 0.
std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  // Converting a double that does not fit the integer type is undefined behaviour, so such values
  // are capped first.
  if (percent >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(percent);
}

// Writes the body into the temporary file as it arrives (on the transfer's thread) and
// stops it as soon as it cannot be the module: an announced length other than the
// module's size, or more bytes than that.
class FileSink final : public tavmir_http::BodySink {
 public:
  // Takes over the descriptor, which is closed by close() or, failing that, by the destructor.
  FileSink(int fd, Module module, std::uint64_t size) : fd_(fd), module_(module), size_(size) {}
  ~FileSink() override { close_file(); }

  void on_head(std::uint16_t, std::optional<std::uint64_t> length) override {
    if (length && *length != size_) {
      throw tavmir::Error(fmt::format("the answer announces {} bytes, the module has {}", *length, size_));
    }
    // Stays 0 when the answer announces no length; the progress lines then show 0% while the byte
    // count still grows.
    total_ = length.value_or(0);
    last_progress_ = std::chrono::steady_clock::now();
  }

  void on_data(std::span<const char> chunk) override {
    // downloaded_ never exceeds size_, so this subtraction cannot wrap, as a sum with the chunk's
    // size might. With 90 of 100 bytes written, a chunk of 10 passes and one of 11 is refused
    // before any of it is written.
    if (chunk.size() > size_ - downloaded_) {
      throw tavmir::Error(fmt::format("the answer runs past the module's {} bytes", size_));
    }
    while (!chunk.empty()) {
      // A write may take only part of the chunk: if 4 of 10 bytes go through, the next turn offers
      // the other 6. One interrupted by a signal is simply repeated.
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw tavmir::Error::from(std::system_error(errno, std::generic_category(), "unable to write module"));
      if (n == 0) throw tavmir::Error("write zero");
      chunk = chunk.subspan(static_cast<std::size_t>(n));
      downloaded_ += static_cast<std::uint64_t>(n);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress_ >= std::chrono::seconds(1)) {
      tavmir_log::info(kLogTarget, "Downloading module {} - progress: {}% ({:.2f} MB / {:.2f} MB)", name_of(module_),
                       percent_of(downloaded_, total_), static_cast<double>(downloaded_) / 1000000.0,
                       static_cast<double>(total_) / 1000000.0);
      last_progress_ = now;
    }
  }

  std::uint64_t downloaded() const { return downloaded_; }

  // Syncs and closes the file, reporting a failure.
  void close() {
    if (fd_ >= 0 && ::fsync(fd_) != 0) {
      // Saved first, because closing the file may overwrite errno.
      const int error = errno;
      close_file();
      throw tavmir::Error::from(std::system_error(error, std::generic_category(), "unable to write module"));
    }
    // The descriptor is set to -1 before the result is looked at, so the destructor does not close
    // the number again, even after a failed close.
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) {
      throw tavmir::Error::from(std::system_error(errno, std::generic_category(), "unable to write module"));
    }
  }

 private:
  void close_file() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_;
  Module module_;
  std::uint64_t size_;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
};

// Removes the temporary file unless it was renamed into place.
struct TemporaryFile {
  fs::path path;
  // Set once the temporary name no longer exists, so that the destructor does not unlink a name
  // that is not its own any more.
  bool keep = false;
  ~TemporaryFile() {
    if (!keep) ::unlink(path.c_str());
  }
};

tavmir_async::Task<void> verify_module(fs::path path, Module module, std::string expected) {
  tavmir_log::info(kLogTarget, "Verifying module {} in path: {}", name_of(module), path.string());
  std::string digest;
  try {
    // The job gets its own copy of the path, since it runs on another thread and may still be busy
    // when this task is aborted.
    auto hash = [path] { return file_sha256_hex(path); };
    auto job = tavmir_async::spawn_blocking(std::move(hash));
    digest = co_await job.join();
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    throw tavmir::Error::context_over(std::current_exception(), "unable to hash module");
  }
  // Compares the text as it stands, so the expected checksum must be written in the form that
  // file_sha256_hex() returns.
  if (digest != expected) {
    throw tavmir::Error(fmt::format("invalid module checksum. expected {}, got {}", expected, digest));
  }
}

// Downloads the module into a temporary file beside its path, checks it and renames it
// into place: another instance sharing the folder never sees a half-written module.
tavmir_async::Task<void> download_module(fs::path path, Module module, ModuleSource source,
                                         tavmir_http::Options http) {
  tavmir_log::info(kLogTarget, "downloading module: {} to {}", name_of(module), path.string());
  // The same folder means the same file system, which the rename needs to replace the target in
  // one step. mkostemp() overwrites the six X in place, so the string holds the real name
  // afterwards.
  std::string pattern = (path.parent_path() / ("." + std::string(file_name(module)) + ".XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created exclusively, mode 0600
  if (fd < 0) {
    throw tavmir::Error::from(std::system_error(errno, std::generic_category(),
                                                "unable to create a temporary file in " + path.parent_path().string()));
  }
  TemporaryFile temporary{pattern};
  // The sink owns the file: the transfer may outlive this task when it is aborted.
  auto sink = std::make_shared<FileSink>(fd, module, *source.size);
  tavmir_http::Client client(std::move(http));
  tavmir_http::Request request;
  request.url = source.url;
  co_await client.send(std::move(request), sink);
  // The sink refuses too many bytes but cannot notice too few, for instance when no length was
  // announced and the answer broke off.
  if (sink->downloaded() != *source.size) {
    throw tavmir::Error(fmt::format("the answer ended after {} of the module's {} bytes", sink->downloaded(), *source.size));
  }
  // Write errors that surface only at the sync or the close are reported here, before the checksum
  // and the rename.
  sink->close();
  co_await verify_module(temporary.path, module, source.sha256);
  // On the drive, its folder synced, before the module is told ready.
  try {
    tavmir::rename_synced(temporary.path, path);
  } catch (const std::system_error& e) {
    // If the temporary name still exists, the rename itself failed and the file is removed on
    // return. If not, the module is in place and only the sync failed: this attempt still reports
    // an error, and a later request finds the file and checks it.
    if (fs::exists(fs::symlink_status(temporary.path))) {
      throw tavmir::Error::from(std::system_error(e.code(), "unable to move module into place"));
    }
    temporary.keep = true;
    throw tavmir::Error::from(std::system_error(e.code(), "unable to sync the modules folder"));
  }
  temporary.keep = true;
}

tavmir_async::Task<void> initialize_module(fs::path path, Module module, Permit permit,
                                           tavmir_async::mpsc::Sender<Request> self, ModuleSource source,
                                           tavmir_http::Options http) {
  bool free = false;
  // Taken or skipped, never waited for. A skipped request loses nothing, as its reply was queued
  // before this task started and the running initialization's ModuleReady answers it too.
  if (!permit->compare_exchange_strong(free, true)) {
    tavmir_log::info(kLogTarget, "module initialization already in progress: {}, skipping", name_of(module));
    co_return;
  }
  PermitRelease release{permit};
  if (!source.complete()) {
    tavmir_log::error(kLogTarget, "unable to download module: no download address configured for {}", name_of(module));
    co_return;
  }

  bool verified = false;
  std::error_code ec;
  // Looks at the link itself and does not follow it, so a dangling link counts as present, fails
  // the check and is removed.
  const auto status = fs::symlink_status(path, ec);
  if (!ec && status.type() != fs::file_type::not_found) {
    std::exception_ptr failure;
    try {
      co_await verify_module(path, module, source.sha256);
      verified = true;
    } catch (const std::exception& e) {
      if (tavmir_async::is_abort(e)) throw;
      failure = std::current_exception();
    }
    if (failure) {
      tavmir_log::error(kLogTarget, "unable to verify existing module: {}, removing it", text_of(failure));
      // If this fails, the download below runs all the same.
      fs::remove(path, ec);
      if (ec) tavmir_log::error(kLogTarget, "unable to remove invalid module: {}", ec.message());
    }
  }
  if (!verified) {
    std::exception_ptr failure;
    try {
      co_await download_module(path, module, source, http);
    } catch (const std::exception& e) {
      if (tavmir_async::is_abort(e)) throw;
      failure = std::current_exception();
    }
    if (failure) {
      tavmir_log::error(kLogTarget, "unable to download module: {}", text_of(failure));
      // Nothing is sent to the actor. The permit is freed on return, so the next request for the
      // module starts a new attempt.
      co_return;
    }
  }

  Request ready{Request::ModuleReady{module, path}};
  try {
    co_await self.send(std::move(ready));
  } catch (const tavmir_async::ChannelClosed& e) {
    tavmir_log::error(kLogTarget, "unable to send module ready request: {}", e.what());
  }
}

// Only the task in run() touches the members; the initializations work on copies and come back
// through the queue.
class ModuleActor {
 public:
  ModuleActor(tavmir_async::mpsc::Sender<Request> self, tavmir_async::mpsc::Receiver<Request> requests,
              ModuleTable table, tavmir_http::Options http)
      : self_(std::move(self)), requests_(std::move(requests)), table_(std::move(table)), http_(std::move(http)) {}

  tavmir_async::Task<void> run() {
    while (auto request = co_await requests_.recv()) {
      co_await dispatch(*this, std::move(*request));
      if (ending_) {
        // The mailbox closes before the waiters learn of the end, so that what they send
        // next is refused rather than queued for no one.
        requests_.close();
        waiters_.clear();
        co_return;
      }
    }
  }

  using Reply = tavmir_async::oneshot::Sender<fs::path>;

  // The requests (module.tvs), one member each.
  void module_ready(Module module, fs::path path) {
    tavmir_log::info(kLogTarget, "module ready: {} -> {}", name_of(module), path.string());
    ready_[module] = path;
    std::vector<std::pair<Module, Reply>> waiting;
    for (auto& [waited, reply] : waiters_) {
      if (waited == module) {
        answer(reply, path);
      } else {
        // Replies for other modules are kept in their order.
        waiting.emplace_back(waited, std::move(reply));
      }
    }
    waiters_ = std::move(waiting);
  }

  // Called without a reply, it only gets the module ready ahead of time. ending_ is acted on by
  // run() as soon as this request has been handled.
  void get_module_path(Module module, std::optional<Reply> reply) {
    if (!on_get(module, std::move(reply))) ending_ = true;
  }

 private:
  static void answer(Reply& reply, const fs::path& path) {
    // Sending fails when the asker has stopped waiting, which is logged and otherwise ignored.
    if (!reply.send(path)) tavmir_log::error(kLogTarget, "unable to send module path reply: {}", path.string());
  }

  // False when the actor must end.
  bool on_get(Module module, std::optional<Reply> reply) {
    if (auto found = ready_.find(module); found != ready_.end()) {
      if (reply) answer(*reply, found->second);
      return true;
    }
    // Queued before the task starts, so that ModuleReady finds it. On the failing path below,
    // run() drops it with the other waiters.
    if (reply) waiters_.emplace_back(module, std::move(*reply));
    tavmir_log::info(kLogTarget, "initializing module: {}", name_of(module));
    auto& permit = permits_[module];
    // Made once for each module and shared with its tasks, so it stays valid for a task that
    // outlives the actor.
    if (!permit) permit = std::make_shared<std::atomic<bool>>(false);
    fs::path dir;
    try {
      dir = tavmir::util::directory::modules_dir();
    } catch (const std::exception&) {
      tavmir_log::error(kLogTarget, "unable to initialize module actor: {}", text_of(std::current_exception()));
      return false;
    }
    ModuleSource source;
    // A module missing from the table keeps an empty source, which initialize_module() then tests
    // with complete().
    if (auto entry = table_.find(module); entry != table_.end()) source = entry->second;
    // Detached, so the actor goes on answering requests during a download.
    tavmir_async::spawn(initialize_module(dir / file_name(module), module, permit, self_, std::move(source), http_))
        .detach();
    return true;
  }

  // Copied into each initialization for its report. Holding it also keeps a sender alive, so the
  // queue does not close when the handles go.
  tavmir_async::mpsc::Sender<Request> self_;
  tavmir_async::mpsc::Receiver<Request> requests_;
  ModuleTable table_;
  tavmir_http::Options http_;
  std::map<Module, fs::path> ready_;
  std::vector<std::pair<Module, Reply>> waiters_;
  std::map<Module, Permit> permits_;
  bool ending_ = false;
};

tavmir_async::Task<void> run_actor(std::shared_ptr<ModuleActor> actor) { co_await actor->run(); }

// Accepts a decimal number that fills the whole text: "1024" gives 1024, while "12x", an empty
// text or a value out of range gives none.
std::optional<std::uint64_t> size_setting(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// A module setting of the build, or in a test build the environment's variable of that name.
const char* module_setting(const char* built_in, const char* variable) {
#if TAVMIR_MODULES_FROM_ENVIRONMENT
  if (const char* value = std::getenv(variable)) {
    tavmir_log::warn(kLogTarget, "module setting {} taken from the environment (test build)", variable);
    return value;
  }
#else
  (void)variable;
#endif
  return built_in;
}

}  // namespace

std::string_view file_name(Module module) {
  return module == Module::WhisperModelGgmlTinyQ5 ? "whisper-model-ggml-tiny-q5_1.bin"
                                                  : "whisper-model-ggml-small-q5_1.bin";
}

std::string_view name_of(Module module) {
  return module == Module::WhisperModelGgmlTinyQ5 ? "WhisperModelGgmlTinyQ5" : "WhisperModelGgmlSmallQ5";
}

ModuleTable built_in_table() {
// The argument is used twice: expanded as the build's value, and through # as its unexpanded name,
// which is the name of the environment variable.
#define TAVMIR_MODULE_SETTING(name) module_setting(name, #name)
  return {{Module::WhisperModelGgmlTinyQ5,
           ModuleSource{TAVMIR_MODULE_SETTING(TAVMIR_MODULE_WHISPER_TINY_URL),
                        TAVMIR_MODULE_SETTING(TAVMIR_MODULE_WHISPER_TINY_SHA256),
                        size_setting(TAVMIR_MODULE_SETTING(TAVMIR_MODULE_WHISPER_TINY_SIZE))}},
          {Module::WhisperModelGgmlSmallQ5,
           ModuleSource{TAVMIR_MODULE_SETTING(TAVMIR_MODULE_WHISPER_SMALL_URL),
                        TAVMIR_MODULE_SETTING(TAVMIR_MODULE_WHISPER_SMALL_SHA256),
                        size_setting(TAVMIR_MODULE_SETTING(TAVMIR_MODULE_WHISPER_SMALL_SIZE))}}};
#undef TAVMIR_MODULE_SETTING
}

ModuleActorHandle spawn() { return spawn(built_in_table()); }

ModuleActorHandle spawn(ModuleTable table, tavmir_http::Options http) {
  auto [tx, rx] = tavmir_async::mpsc::channel<Request>(kQueueCapacity);
  // The actor gets a copy of the sender, so this line has to come before the sender is moved into
  // the handle.
  auto actor = std::make_shared<ModuleActor>(tx, std::move(rx), std::move(table), std::move(http));
  tavmir_async::spawn(run_actor(std::move(actor))).detach();
  return ModuleActorHandle(std::move(tx));
}

}  // namespace tavmir::process::main::runtime::actors::module
