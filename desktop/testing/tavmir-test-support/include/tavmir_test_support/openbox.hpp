#pragma once

// A window manager for display tests that need one (focus, fullscreen, keep-above):
// openbox on the current DISPLAY, ended with this object (and with the test process).

#include <sys/types.h>

#include <string>

namespace tavmir_test_support {

// Starts openbox on $DISPLAY and waits until it has taken the display; `pid` is its process
// (0 when none is left running). Empty, or why there is no window manager.
std::string start_openbox(pid_t& pid);

class Openbox {
 public:
  // Never throws: a window manager that did not start leaves `running()` false and
  // `reason()` saying why.
  Openbox();
  ~Openbox();
  Openbox(const Openbox&) = delete;
  Openbox& operator=(const Openbox&) = delete;

  bool running() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

 private:
  pid_t pid_ = 0;
  std::string reason_;
};

}  // namespace tavmir_test_support
