#pragma once

// An X server of the test's own: Xvfb on a display of its own choosing, ended with this
// object (and with the test process, however that ends).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavmir_test_support {

class Xvfb {
 public:
  // `screen` is Xvfb's "WxHxD"; with several, the server's screens 0, 1, ... (":N.1" names
  // the second). Never throws: a server that did not start leaves `display()` empty and
  // `reason()` says why.
  explicit Xvfb(const std::string& screen = "1920x1080x24");
  explicit Xvfb(const std::vector<std::string>& screens);
  // Also listening on TCP, as a display on another machine or behind ssh -X is reached:
  // `tcp_display()` names it so.
  struct OverTcp {};
  Xvfb(const std::string& screen, OverTcp);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N" once the server listens.
  const std::optional<std::string>& display() const { return display_; }
  const std::string& reason() const { return reason_; }
  // "127.0.0.1:N" of a server made OverTcp.
  std::optional<std::string> tcp_display() const;

  // The server's process, once it listens (0 before).
  pid_t pid() const { return display_ ? pid_ : 0; }

  // Points this process at the display (DISPLAY, X11 only, no accessibility bus to wait for).
  void use() const;

 private:
  void start(const std::vector<std::string>& screens, bool tcp);

  pid_t pid_ = 0;
  bool tcp_ = false;
  std::optional<std::string> display_;
  std::string reason_;
};

}  // namespace tavmir_test_support
