/*
 * Finds the machine's cameras by walking the video nodes of a device folder and asking each one
 * over V4L2 what it is and which modes it offers. enumerate_cameras takes the nodes in number
 * order, opens each, keeps those that capture video and builds an immutable source from the stable
 * link, the card name and the mode list. The mode list comes from read_native_configurations,
 * which sees the node only through the V4l2Queries interface and so does not depend on a real
 * descriptor. A node that fails is logged and passed over, or listed without modes when it cannot
 * be opened, so one bad camera does not hide the others.
 */
#include "tavmir_capture/camera.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tavmir_base/error.hpp"
#include "tavmir_base/file.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_capture::camera {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tavmir_capture::windows::capture::camera::source";
// Both sides must reach this: 1280x720 is listed, 640x480 is not.
constexpr uint32_t kMinSide = 720;
constexpr uint32_t kMinRate = 24;

// A signal arriving during the call makes it fail with EINTR, which says nothing about the device,
// so the call is repeated.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// V4L2 marks the end of an enumeration with EINVAL, which becomes error 0 without a value. Any
// other errno is passed on, so the caller can tell a failure from the end of the list.
template <class T>
Answer<T> end_or_error(int err) {
  return Answer<T>{std::nullopt, err == EINVAL ? 0 : err};
}

// Borrows the descriptor: whoever opened it closes it, and must keep it open as long as the
// queries are in use.
class NodeQueries final : public V4l2Queries {
 public:
  explicit NodeQueries(int fd) : fd_(fd) {}
  Answer<uint32_t> format(uint32_t index) override {
    v4l2_fmtdesc d{};
    d.index = index;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_ENUM_FMT, &d) < 0) return end_or_error<uint32_t>(errno);
    return {d.pixelformat};
  }
  Answer<FrameSize> frame_size(uint32_t pixel_format, uint32_t index) override {
    v4l2_frmsizeenum s{};
    s.index = index;
    s.pixel_format = pixel_format;
    if (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &s) < 0) return end_or_error<FrameSize>(errno);
    if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      return {FrameSize{s.discrete.width, s.discrete.height, s.discrete.width, s.discrete.height, true}};
    }
    // Continuous ranges arrive here as well as stepwise ones, since V4L2 describes both through
    // the stepwise member.
    return {FrameSize{s.stepwise.min_width, s.stepwise.min_height, s.stepwise.max_width, s.stepwise.max_height, false}};
  }
  Answer<FrameInterval> frame_interval(uint32_t pixel_format, uint32_t width, uint32_t height,
                                       uint32_t index) override {
    v4l2_frmivalenum iv{};
    iv.index = index;
    iv.pixel_format = pixel_format;
    iv.width = width;
    iv.height = height;
    if (xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) return end_or_error<FrameInterval>(errno);
    if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      Fraction f{iv.discrete.numerator, iv.discrete.denominator};
      return {FrameInterval{f, f, true}};
    }
    return {FrameInterval{{iv.stepwise.min.numerator, iv.stepwise.min.denominator},
                          {iv.stepwise.max.numerator, iv.stepwise.max.denominator},
                          false}};
  }

 private:
  int fd_;
};

// Frames per second of an interval of seconds per frame, when it is a whole number.
std::optional<uint32_t> whole_rate(const Fraction& interval) {
  // An interval of 1/30 gives 30, but 1001/30000 (29.97 per second) leaves a remainder of 971 and
  // gives none. The zero test also guards the division.
  if (interval.numerator == 0 || interval.denominator % interval.numerator != 0) return std::nullopt;
  return interval.denominator / interval.numerator;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A kernel attribute of the node: one short line.
std::optional<std::string> attribute(const fs::path& path) {
  try {
    auto text = tavmir::read_regular_file<std::string>(path, 4096);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The node's stable link: by id, else by path, else the node itself.
std::string stable_id(const fs::path& dev, const fs::path& node) {
  std::error_code ec;
  fs::path target = fs::canonical(node, ec);
  if (ec) return node.string();
  for (const char* folder : {"v4l/by-id", "v4l/by-path"}) {
    std::vector<fs::path> links;
    for (fs::directory_iterator it(dev / folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_symlink(ec)) links.push_back(it->path());
    }
    // Directory order is not fixed. Sorting lets the same link win on each pass when several lead
    // to one node, so the source keeps its id.
    std::sort(links.begin(), links.end());
    for (const auto& link : links) {
      std::error_code lec;
      // Returns the link and not its target, because the number of a node can change when the
      // device is plugged in again.
      if (fs::canonical(link, lec) == target && !lec) return link.string();
    }
  }
  return node.string();
}

// The number of a node named "videoN", or none.
std::optional<unsigned long> node_number(const std::string& name) {
  if (name.size() <= 5 || name.compare(0, 5, "video") != 0) return std::nullopt;
  std::string digits = name.substr(5);
  // Nine digits fit an unsigned long even where it has 32 bits, so stoul cannot fail on range.
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoul(digits);
}

}  // namespace

std::vector<SupportedSourceConfiguration> NativeCameraSource::supported_configurations() const {
  std::vector<SupportedSourceConfiguration> out;
  out.reserve(configurations_.size());
  for (const auto& c : configurations_) out.push_back({c.width, c.height, c.framerate});
  return out;
}

std::unique_ptr<V4l2Queries> node_queries(int fd) { return std::make_unique<NodeQueries>(fd); }

std::vector<NativeConfiguration> read_native_configurations(V4l2Queries& node) {
  std::vector<NativeConfiguration> list;
  for (uint32_t fi = 0;; ++fi) {
    auto format = node.format(fi);
    if (!format.value) break;  // the end of the formats, whatever the reason
    uint32_t code = *format.value;
    for (uint32_t si = 0;; ++si) {
      auto size = node.frame_size(code, si);
      if (!size.value) {
        // Only a real error on a format's first size fails the camera. EINVAL there means a format
        // without sizes, and an error at a later index just ends the list with what was read.
        if (si == 0 && size.error != 0) {
          throw tavmir::Error::context_over(std::make_exception_ptr(std::system_error(size.error, std::generic_category())),
                                            "Failed to get frame size");
        }
        break;
      }
      // A range offers its largest size.
      uint32_t width = size.value->max_width;
      uint32_t height = size.value->max_height;
      if (width >= kMinSide && height >= kMinSide) {
        std::vector<uint32_t> rates;
        for (uint32_t ii = 0;; ++ii) {
          auto interval = node.frame_interval(code, width, height, ii);
          if (!interval.value) break;
          // The fastest rate (shortest interval) of a range first, then its slowest.
          if (auto r = whole_rate(interval.value->min)) rates.push_back(*r);
          if (!interval.value->discrete) {
            if (auto r = whole_rate(interval.value->max)) rates.push_back(*r);
            break;
          }
        }
        for (uint32_t rate : rates) {
          if (rate < kMinRate) continue;
          NativeConfiguration c{width, height, static_cast<float>(rate)};
          // The pixel format is not part of the entry, so a mode offered both as YUYV and as MJPG
          // is listed once. For a range of intervals from 1/60 to 1/5 the rates are 60 and 5, and
          // only 60 passes the minimum.
          if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
        }
      }
      if (!size.value->discrete) break;
    }
  }
  return list;
}

std::vector<fs::path> video_nodes(const fs::path& dev) {
  std::vector<std::pair<unsigned long, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dev, ec), end; !ec && it != end; it.increment(ec)) {
    auto number = node_number(it->path().filename().string());
    if (!number) continue;
    std::error_code sec;
    if (!fs::is_character_file(it->path(), sec)) continue;  // checked again on the descriptor
    found.emplace_back(*number, it->path());
  }
  // Sorts by number, so video2 comes before video10; by name it would come after.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> nodes;
  for (auto& [number, path] : found) nodes.push_back(std::move(path));
  return nodes;
}

std::vector<SharedSource> enumerate_cameras(const fs::path& dev, const fs::path& sysfs) {
  std::vector<SharedSource> cameras;
  for (const fs::path& node : video_nodes(dev)) {
    fs::path attributes = sysfs / node.filename();
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      // Saved at once, because reading the attributes below can overwrite errno.
      int err = errno;
      // Only the first node of a device stands for it; its others (metadata) would repeat it.
      auto index = attribute(attributes / "index");
      if (index && *index != "0") continue;
      tavmir_log::error(kTarget, "Failed to activate object: Failed to activate camera source: {}: {}", node.string(),
                        system_text(err));
      std::string name = tavmir::utf8::to_lossy(attribute(attributes / "name").value_or(node.filename().string()));
      // A camera that cannot be opened, for instance for lack of permission, is still listed, with
      // its sysfs name or else its node name and no configurations.
      cameras.push_back(std::make_shared<const NativeCameraSource>(stable_id(dev, node), std::move(name), node,
                                                                   std::vector<NativeConfiguration>{}));
      continue;
    }
    // From here on each continue closes the node through this owner.
    Descriptor descriptor(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
      tavmir_log::error(kTarget, "Failed to create camera source: {}: {}", node.string(), system_text(errno));
      continue;
    }
    // The capabilities field describes the whole device and device_caps this node alone. The
    // metadata node of a webcam would pass for a capture node by the first, so the second is used
    // whenever the driver fills it.
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) continue;  // an output, metadata or codec node
    // The card field is a fixed array, so the length is bounded by its size in case no terminator
    // is present.
    std::string card(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    if (!tavmir::utf8::is_valid(card)) {
      tavmir_log::error(kTarget, "Failed to create camera source: {}: the device name is not valid UTF-8", node.string());
      continue;
    }
    std::vector<NativeConfiguration> configurations;
    try {
      NodeQueries queries(fd);
      configurations = read_native_configurations(queries);
    } catch (const std::exception&) {
      tavmir_log::error(kTarget, "Failed to create camera source: {}", tavmir::Error::from_current().alternate_form());
      continue;
    }
    cameras.push_back(
        std::make_shared<const NativeCameraSource>(stable_id(dev, node), std::move(card), node, std::move(configurations)));
  }
  return cameras;
}

}  // namespace tavmir_capture::camera
