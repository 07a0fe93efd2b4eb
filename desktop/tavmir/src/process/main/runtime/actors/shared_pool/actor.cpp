#include "process/main/runtime/actors/shared_pool/actor.hpp"

#include <utility>

#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_shared_pool/consumer.hpp"

namespace tavmir::process::main::runtime::actors::shared_pool {

tavmir_async::Task<void> run(Collect collect, std::chrono::milliseconds period) {
  for (;;) {
    co_await tavmir_async::sleep(period);
    std::exception_ptr failed;
    try {
      auto job = [collect] { collect(); };
      co_await tavmir_async::spawn_blocking(std::move(job)).join();
    } catch (const std::exception& e) {
      if (tavmir_async::is_abort(e)) throw;
      failed = std::current_exception();
    }
    if (failed) {
      tavmir_log::error(kLogTarget, "Failed to run shared pool garbage collection: {}",
                        tavmir::Error::from(failed).alternate_form());
    }
  }
}

void spawn(const tavmir_shared_pool::ConsumerPool& pool, std::chrono::milliseconds period) {
  auto collect = [pool] { pool.collect_garbage(); };
  tavmir_async::spawn(run(std::move(collect), period)).detach();
}

}  // namespace tavmir::process::main::runtime::actors::shared_pool
