/*
 * Starts an Xvnc process and acts as a small RFB client that can read and change its screen
 * layout. VncViewer does its whole handshake in the constructor and then keeps one socket for all
 * later calls. Its traffic goes through read_exact and send_all, and an error there ends in fail,
 * which closes the socket and sets fd_ to -1. Later loops and calls test fd_, so one failure ends
 * the viewer for good and reason_ tells why. A layout request is sent together with an update
 * request, because the server's answer arrives inside a framebuffer update.
 */
#include "tavmir_test_support/xvnc.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "x_server.hpp"

namespace tavmir_test_support {

Xvnc::Xvnc(std::uint16_t width, std::uint16_t height) {
  // Viewers on the Unix socket only; -noreset as for Xvfb.
  std::vector<std::string> args = {"Xvnc",         "-displayfd",      "3",           "-nolisten",
                                   "tcp",          "-noreset",        "-rfbport",    "-1",
                                   "-rfbunixpath", socket().string(), "-SecurityTypes", "None",
                                   "-geometry",    std::to_string(width) + "x" + std::to_string(height),
                                   "-depth",       "24"};
  display_ = detail::start_x_server(std::move(args), "tigervnc-standalone-server", pid_, reason_);
}

Xvnc::~Xvnc() {
  // Without this test a pid_ of 0 would signal the caller's own process group and -1 every process
  // it may signal. waitpid then reaps the child so that no zombie stays.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

namespace {

// RFB encodings are signed 32-bit numbers. This one goes out as 0xFFFFFECC and is cast back to a
// signed value before the comparison in read_screens.
constexpr int32_t kExtendedDesktopSize = -308;
// Used twice: as the timeout of a single socket call and as the deadline in read_screens, which is
// tested only between messages.
constexpr auto kWait = std::chrono::seconds(10);
// Bounds on what a server may send this viewer: it asks for one pixel at a time.
constexpr std::size_t kMostPixelBytes = 16u << 20;
// Checked before a length from the wire is used to size a buffer.
constexpr std::size_t kMostText = 1u << 20;

// RFB numbers are big-endian: 0x1234 is appended as 0x12, 0x34.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
}

}  // namespace

VncViewer::VncViewer(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The test is >= because the terminating null is copied too and needs its own byte.
  if (path.size() >= sizeof address.sun_path) {
    reason_ = "The VNC server's socket path is too long: " + path;
    return;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    reason_ = "No socket for a VNC viewer";
    return;
  }
  const timeval wait{std::chrono::seconds(kWait).count(), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("The VNC server does not answer on " + path);
    return;
  }
  // The result can be dropped: a handshake that returns false has already closed the socket and
  // set reason_.
  handshake();
}

bool VncViewer::handshake() {
  std::array<char, 12> version{};
  if (!read_exact(version.data(), version.size())) return false;
  if (std::string(version.data(), version.size()).substr(0, 4) != "RFB ") return fail("Not a VNC server");
  if (!send_all({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'})) return false;
  std::uint8_t count = 0;
  if (!read_exact(&count, 1)) return false;
  // A one-byte count reaches at most 255, so the list always fits.
  std::array<std::uint8_t, 255> types{};
  // If the read itself failed, its reason is already stored and fail does not replace it.
  if (count == 0 || !read_exact(types.data(), count)) return fail("The VNC server refused this viewer");
  bool none = false;
  for (std::size_t i = 0; i < count; ++i) none = none || types[i] == 1;
  if (!none) return fail("The VNC server asks for a security type other than None");
  std::array<std::uint8_t, 4> result{};
  if (!send_all({1}) || !read_exact(result.data(), 4)) return false;
  if (get32(result.data()) != 0) return fail("The VNC server refused the security type None");
  // ClientInit, shared; then ServerInit: the desktop's size, its pixels' format and its name.
  std::array<std::uint8_t, 24> init{};
  if (!send_all({1}) || !read_exact(init.data(), init.size())) return false;
  // Byte 4 of ServerInit follows the 16-bit width and height and holds the bits per pixel, so 32
  // gives 4. read_screens needs it to know how many raw bytes to skip.
  bytes_per_pixel_ = static_cast<std::uint8_t>(init[4] / 8);
  // The name's length follows 2 + 2 bytes of size and 16 bytes of pixel format, hence offset 20.
  const std::uint32_t name_length = get32(init.data() + 20);
  if (name_length > kMostText) return fail("The VNC server's desktop name is too long");
  std::vector<std::uint8_t> name(name_length);
  if (!read_exact(name.data(), name.size())) return false;
  // SetEncodings: the desktop's screens (ExtendedDesktopSize), which the next update tells.
  std::vector<std::uint8_t> encodings = {2, 0};
  put16(encodings, 1);
  put32(encodings, static_cast<std::uint32_t>(kExtendedDesktopSize));
  if (!send_all(encodings) || !request_update()) return false;
  return read_screens(false).has_value();
}

VncViewer::~VncViewer() {
  if (fd_ >= 0) ::close(fd_);
}

bool VncViewer::set_layout(std::uint16_t width, std::uint16_t height, const std::vector<VncScreen>& screens) {
  // The screen count travels in one byte, so more than 255 cannot be expressed.
  if (fd_ < 0 || screens.empty() || screens.size() > 255) return false;
  // The message is an 8-byte header and 16 bytes per screen, so two screens make 40 bytes.
  std::vector<std::uint8_t> message = {251, 0};
  put16(message, width);
  put16(message, height);
  message.push_back(static_cast<std::uint8_t>(screens.size()));
  message.push_back(0);
  for (const auto& s : screens) {
    put32(message, s.id);
    put16(message, s.x);
    put16(message, s.y);
    put16(message, s.width);
    put16(message, s.height);
    put32(message, 0);
  }
  if (!send_all(message) || !request_update()) return false;
  const auto status = read_screens(true);
  // A refused layout returns false but leaves the connection open, so another layout can be tried.
  return status && *status == 0;
}

// With `own` false the first screen list received ends the wait with status 0. With `own` true
// only a list that answers this viewer's request counts, and its status is returned; lists caused
// by others are read and dropped.
std::optional<std::uint32_t> VncViewer::read_screens(bool own) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  std::optional<std::uint32_t> status;
  std::vector<std::uint8_t> skipped;
  auto skip = [&](std::size_t size) {
    skipped.resize(size);
    return read_exact(skipped.data(), size);
  };
  while (fd_ >= 0) {
    if (std::chrono::steady_clock::now() > end) {
      fail("The VNC server did not tell the desktop's screens within 10 s");
      break;
    }
    std::uint8_t type = 0;
    if (!read_exact(&type, 1)) break;
    if (type == 0) {  // FramebufferUpdate
      std::array<std::uint8_t, 3> head{};
      if (!read_exact(head.data(), head.size())) break;
      // A fail inside the body does not always break, so the loop also tests fd_.
      for (std::uint16_t n = get16(head.data() + 1); n > 0 && fd_ >= 0; --n) {
        std::array<std::uint8_t, 12> rect{};
        if (!read_exact(rect.data(), rect.size())) break;
        const std::uint16_t x = get16(rect.data()), y = get16(rect.data() + 2);
        const std::size_t w = get16(rect.data() + 4), h = get16(rect.data() + 6);
        const auto encoding = static_cast<int32_t>(get32(rect.data() + 8));
        if (encoding == 0) {  // raw pixels
          // The limit itself is allowed: 2048 x 2048 pixels of 4 bytes are exactly 16 MiB and
          // pass.
          if (w * h * bytes_per_pixel_ > kMostPixelBytes) {
            fail("The VNC server sent more pixels than this viewer asked for");
          } else {
            skip(w * h * bytes_per_pixel_);
          }
        } else if (encoding == kExtendedDesktopSize) {
          // x: why (1: this viewer's request), y: the status of the request.
          std::array<std::uint8_t, 4> count{};
          if (!read_exact(count.data(), count.size())) break;
          std::vector<VncScreen> screens;
          for (std::size_t i = 0; i < count[0]; ++i) {
            std::array<std::uint8_t, 16> s{};
            if (!read_exact(s.data(), s.size())) break;
            screens.push_back({get32(s.data()), get16(s.data() + 4), get16(s.data() + 6), get16(s.data() + 8),
                               get16(s.data() + 10)});
          }
          // The break above leaves only the inner loop; this one keeps a half-read list out of
          // screens_.
          if (fd_ < 0) break;
          if (!own || x == 1) {
            screens_ = std::move(screens);
            if (!status) status = own ? y : 0;
          }
        } else {
          fail("The VNC server sent an encoding this viewer did not ask for: " + std::to_string(encoding));
        }
      }
      // Tested only after every rectangle has been read, so the next call starts at a message
      // boundary.
      if (status || fd_ < 0) break;
      if (!request_update()) break;
    } else if (type == 1) {  // SetColourMapEntries
      std::array<std::uint8_t, 5> head{};
      // Each colour entry is three 16-bit values, 6 bytes.
      if (!read_exact(head.data(), head.size()) || !skip(std::size_t{get16(head.data() + 3)} * 6)) break;
    } else if (type == 2) {  // Bell
    } else if (type == 3) {  // ServerCutText
      std::array<std::uint8_t, 7> head{};
      if (!read_exact(head.data(), head.size())) break;
      const std::uint32_t length = get32(head.data() + 3);
      if (length > kMostText) {
        fail("The VNC server's cut text is too long");
        break;
      }
      if (!skip(length)) break;
    } else {
      // The length of an unknown message is unknown too, so the stream cannot be resumed; fail
      // closes it and the loop ends.
      fail("The VNC server sent a message this viewer does not know: " + std::to_string(type));
    }
  }
  // A status that was read before a later rectangle broke the connection is discarded.
  return fd_ >= 0 ? status : std::nullopt;
}

bool VncViewer::request_update() {
  // Of one pixel, whole: the server answers at once and sends little.
  std::vector<std::uint8_t> request = {3, 0};
  for (std::uint16_t v : {0, 0, 1, 1}) put16(request, v);
  return send_all(request);
}

bool VncViewer::read_exact(void* into, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(into);
  while (size > 0 && fd_ >= 0) {
    const ssize_t got = ::recv(fd_, p, size, 0);
    if (got < 0 && errno == EINTR) continue;
    // recv gives 0 when the peer has closed and a negative value for errors, the receive timeout
    // among them.
    if (got <= 0) {
      fail(got == 0 ? "The VNC server closed the connection" : "The VNC server did not answer within 10 s");
      return false;
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return fd_ >= 0;
}

bool VncViewer::send_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // whole process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail("The VNC server takes nothing more");
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

bool VncViewer::fail(std::string why) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Only the first reason is kept, since later failures are usually its consequences.
  if (reason_.empty()) reason_ = std::move(why);
  return false;
}

}  // namespace tavmir_test_support
