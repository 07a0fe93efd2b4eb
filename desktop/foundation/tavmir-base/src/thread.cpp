#include "tavmir_base/thread.hpp"

#include <pthread.h>
#include <unistd.h>

namespace tavmir::thread {
namespace {
thread_local std::string tl_name;
}

void set_current_name(std::string name) {
  // The main thread's system name is the process name; leave it alone.
  if (static_cast<pid_t>(::gettid()) != ::getpid()) {
    std::string cut = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), cut.c_str());
  }
  tl_name = std::move(name);
}

const std::string& current_name() { return tl_name; }

}  // namespace tavmir::thread
