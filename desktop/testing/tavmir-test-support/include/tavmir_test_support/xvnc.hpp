#pragma once

// A remote desktop of the test's own: Xvnc on a display of its own choosing, its viewers
// served on a Unix socket only (no TCP, no security), and a viewer's side of the protocol
// that changes the desktop's layout as a viewer with several monitors does.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_test_support/process.hpp"

namespace tavmir_test_support {

class Xvnc {
 public:
  // A desktop of `width` x `height`, 24 bits deep, as one screen. Never throws: a server that
  // did not start leaves `display()` empty and `reason()` says why.
  Xvnc(std::uint16_t width, std::uint16_t height);
  ~Xvnc();
  Xvnc(const Xvnc&) = delete;
  Xvnc& operator=(const Xvnc&) = delete;

  // ":N" once the server listens.
  const std::optional<std::string>& display() const { return display_; }
  const std::string& reason() const { return reason_; }
  // Where its viewers connect.
  std::filesystem::path socket() const { return folder_ / "rfb"; }

 private:
  TempDir folder_;
  pid_t pid_ = 0;
  std::optional<std::string> display_;
  std::string reason_;
};

// A screen of the remote desktop as the protocol names it: the viewer's id for it and its
// rectangle in the desktop.
struct VncScreen {
  std::uint32_t id = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const VncScreen&) const = default;
};

// A viewer connected to a server's Unix socket (protocol 3.8, security None, a shared
// desktop) that asks to be told the desktop's screens. Each wait on the server is bounded.
class VncViewer {
 public:
  // Never throws: a viewer that could not connect leaves `connected()` false and `reason()`
  // saying why.
  explicit VncViewer(const std::filesystem::path& socket);
  ~VncViewer();
  VncViewer(const VncViewer&) = delete;
  VncViewer& operator=(const VncViewer&) = delete;

  bool connected() const { return fd_ >= 0; }
  const std::string& reason() const { return reason_; }
  // The desktop's screens as the server last told them.
  const std::vector<VncScreen>& screens() const { return screens_; }

  // Asks for a desktop of `width` x `height` made of `screens` (SetDesktopSize) and waits for
  // the server's answer to it; whether the server took the layout. Its screens are then
  // the layout's.
  bool set_layout(std::uint16_t width, std::uint16_t height, const std::vector<VncScreen>& screens);

 private:
  // Reads the server's messages until the answer to this viewer's layout (`own`) or any
  // word of the screens has come; its status (0: taken).
  std::optional<std::uint32_t> read_screens(bool own);
  bool read_exact(void* into, std::size_t size);
  bool send_all(const std::vector<std::uint8_t>& bytes);
  bool request_update();
  // Protocol version, security, initialisation; then the screens.
  bool handshake();
  // Closes the connection, `why` its reason; false.
  bool fail(std::string why);

  int fd_ = -1;
  std::string reason_;
  std::uint8_t bytes_per_pixel_ = 4;
  std::vector<VncScreen> screens_;
};

}  // namespace tavmir_test_support
