// Camera enumeration: the configurations a node offers, as tables over scripted V4L2
// answers, and nodes that are no camera or do not open.

#include "tavmir_capture/camera.hpp"

#include <linux/videodev2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "tavmir_base/error.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace camera_test {

using namespace tavmir_capture::camera;
namespace fs = std::filesystem;

// Checks how camera enumeration turns a V4L2 node's answers into configurations, and which nodes
// of a device folder become cameras. The first tests fill a ScriptedNode and hand it to
// read_native_configurations; the node answers requests by index, with an empty answer past the
// end of a list. The helpers here build the scripted sizes and intervals, each as one fixed value
// or as a range. The later tests lay out a temporary device folder and run enumerate_cameras on
// it, and the last one uses the machine's own devices.
FrameSize size(uint32_t w, uint32_t h) { return {w, h, w, h, true}; }
FrameSize range(uint32_t w0, uint32_t h0, uint32_t w1, uint32_t h1) { return {w0, h0, w1, h1, false}; }
// An interval is the time of one frame in seconds, so the rate is its inverse: every(1, 30) is 30
// frames a second and every(2, 50) is 25.
FrameInterval every(uint32_t num, uint32_t den) { return {{num, den}, {num, den}, true}; }
// The fastest rate is the shortest interval: 5 to 30 frames a second is between({1, 30}, {1, 5}).
FrameInterval between(Fraction fastest, Fraction slowest) { return {fastest, slowest, false}; }

// A node that answers from a script.
struct ScriptedNode final : V4l2Queries {
  struct Format {
    uint32_t code;
    std::vector<FrameSize> sizes;
    // Keyed by exact width and height. A size without an entry has no rates, so asking a size
    // range at anything but the scripted size finds none.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<FrameInterval>> intervals;
    int size_error = 0;  // the first size request fails with it
  };
  std::vector<Format> formats;

  // Gives the first format with this code, or null. The size and interval answers use the result
  // directly, so they must be asked only for codes that the script lists.
  const Format* find(uint32_t code) const {
    for (const auto& f : formats) {
      if (f.code == code) return &f;
    }
    return nullptr;
  }
  Answer<uint32_t> format(uint32_t index) override {
    if (index < formats.size()) return {formats[index].code};
    return {};
  }
  Answer<FrameSize> frame_size(uint32_t code, uint32_t index) override {
    const Format* f = find(code);
    // Tested before the index, so a format with an empty size list reports the error and not a
    // normal end of the list.
    if (f->size_error != 0) return {std::nullopt, f->size_error};
    if (index < f->sizes.size()) return {f->sizes[index]};
    return {};
  }
  Answer<FrameInterval> frame_interval(uint32_t code, uint32_t w, uint32_t h, uint32_t index) override {
    const Format* f = find(code);
    auto it = f->intervals.find({w, h});
    if (it == f->intervals.end() || index >= it->second.size()) return {};
    return {it->second[index]};
  }
};

constexpr uint32_t kNv12 = V4L2_PIX_FMT_NV12;
constexpr uint32_t kMjpg = V4L2_PIX_FMT_MJPEG;

TEST(CameraConfigurations, LargeSizesAtWholeRatesOfAtLeast24) {
  struct Case {
    std::string what;
    std::vector<ScriptedNode::Format> formats;
    std::vector<NativeConfiguration> expected;
  };
  // Expected lists are compared in order. An interval of 1001/30000 s is about 29.97 frames a
  // second, not a whole rate, so that 720p size drops out; 2/50 s gives 25 and stays, 1/15 s gives
  // 15 and goes.
  const std::vector<Case> cases = {
      {"1080p from 5 to 30: its 30 only",
       {{kNv12, {size(1920, 1080)}, {{{1920, 1080}, {between({1, 30}, {1, 5})}}}}},
       {{1920, 1080, 30}}},
      {"720p at 60 with a range down to 15: 60 only",
       {{kNv12, {size(1280, 720)}, {{{1280, 720}, {between({1, 60}, {1, 15})}}}}},
       {{1280, 720, 60}}},
      {"640x480 at 30 and 720p at 30000/1001: nothing",
       {{kNv12, {size(640, 480), size(1280, 720)},
         {{{640, 480}, {every(1, 30)}}, {{1280, 720}, {every(1001, 30000)}}}}},
       {}},
      {"one size and rate in two pixel formats: once",
       {{kNv12, {size(1280, 720)}, {{{1280, 720}, {every(1, 30)}}}},
        {kMjpg, {size(1280, 720), size(1920, 1080)}, {{{1280, 720}, {every(1, 30)}}, {{1920, 1080}, {every(1, 30)}}}}},
       {{1280, 720, 30}, {1920, 1080, 30}}},
      {"discrete rates in the driver's order, slow ones left out",
       {{kMjpg, {size(1920, 1080)}, {{{1920, 1080}, {every(1, 60), every(1, 30), every(1, 15), every(2, 50)}}}}},
       {{1920, 1080, 60}, {1920, 1080, 30}, {1920, 1080, 25}}},
      {"a size range offers its largest size",
       {{kNv12, {range(160, 120, 1280, 720)}, {{{1280, 720}, {every(1, 30)}}}}},
       {{1280, 720, 30}}},
      {"both sides must reach 720", {{kNv12, {size(1280, 719), size(720, 720)},
         {{{1280, 719}, {every(1, 30)}}, {{720, 720}, {every(1, 30)}}}}},
       {{720, 720, 30}}},
      {"no rates: nothing", {{kNv12, {size(1920, 1080)}, {}}}, {}},
      {"no formats", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedNode node;
    node.formats = c.formats;
    EXPECT_EQ(read_native_configurations(node), c.expected);
  }
}

// NV12 comes first and alone would give 1280x720 at 30, yet the second format's error discards it:
// the caller gets an exception, not a partial list.
TEST(CameraConfigurations, AFormatWhoseSizesCannotBeListedFailsTheWholeListing) {
  ScriptedNode node;
  node.formats = {{kNv12, {size(1280, 720)}, {{{1280, 720}, {every(1, 30)}}}}, {kMjpg, {}, {}, EIO}};
  try {
    read_native_configurations(node);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception&) {
    // Takes no argument, so it has to run inside the handler, while the exception is still the
    // current one.
    EXPECT_EQ(tavmir::Error::from_current().alternate_form(), "Failed to get frame size: Input/output error");
  }
}

TEST(CameraEnumeration, OnlyCaptureNodesThatAreCharacterDevices) {
  tavmir_test_log::Capture log;
  tavmir_test_support::TempDir dev;
  tavmir_test_support::write_file(dev / "video0", "not a device");
  fs::create_symlink("/dev/null", dev / "video1");  // a character device that is no camera
  tavmir_test_support::write_file(dev / "videos", "");
  EXPECT_EQ(video_nodes(dev.path()), (std::vector<fs::path>{dev / "video1"}));
  // The link to /dev/null passes the file type check above but is dropped here, with a log line
  // and no exception.
  EXPECT_TRUE(enumerate_cameras(dev.path(), dev / "sys").empty());
  bool logged = false;
  for (const auto& line : log.records()) logged |= line.message.starts_with("Failed to create camera source: ");
  EXPECT_TRUE(logged);
}

TEST(CameraEnumeration, ANodeThatDoesNotOpenIsListedOnceForItsDevice) {
  tavmir_test_support::TempDir dev;
  // Video device numbers that no driver serves here: opening them fails.
  if (::mknod((dev / "video7").c_str(), S_IFCHR | 0600, makedev(81, 247)) != 0 ||
      ::mknod((dev / "video8").c_str(), S_IFCHR | 0600, makedev(81, 248)) != 0) {
    GTEST_SKIP() << "no right to make device nodes here";
  }
  fs::create_directories(dev / "v4l" / "by-id");
  fs::create_symlink(dev / "video7", dev / "v4l" / "by-id" / "usb-Test_Cam-video-index0");
  // Both nodes carry one name and differ in their index, as two nodes of one device do; only one
  // camera may come of them.
  for (auto [node, index] : {std::pair{"video7", "0"}, std::pair{"video8", "1"}}) {
    fs::create_directories(dev / "sys" / node);
    // The newline is part of the file but not of the name expected below.
    tavmir_test_support::write_file(dev / "sys" / node / "name", "Test Cam\n");
    tavmir_test_support::write_file(dev / "sys" / node / "index", std::string(index) + "\n");
  }
  auto cameras = enumerate_cameras(dev.path(), dev / "sys");
  // Stops the test on a wrong count, since the checks below read the first element.
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0]->id(), (dev / "v4l" / "by-id" / "usb-Test_Cam-video-index0").string());
  EXPECT_EQ(cameras[0]->name(), "Test Cam");
  // A node that cannot be opened still gives a camera, with its name from the sys folder and no
  // configurations.
  EXPECT_TRUE(cameras[0]->supported_configurations().empty());
  EXPECT_EQ(cameras[0]->kind(), tavmir_capture::SourceKind::camera());
}

TEST(CameraEnumeration, ARealCameraThroughV4l2Loopback) {
  auto cameras = enumerate_cameras();
  if (cameras.empty()) GTEST_SKIP() << "no video capture device (v4l2loopback cannot be loaded: the kernel loads no modules here)";
  for (const auto& camera : cameras) {
    EXPECT_FALSE(camera->name().empty());
    EXPECT_FALSE(camera->id().empty());
  }
}

}  // namespace camera_test
