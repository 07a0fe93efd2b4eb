#pragma once

// A capture source of the machine: a microphone, a camera, a display or a window. Every
// source is one immutable object shared by reference count between the source manager's
// list, its updates and the capture sessions, behind the interface `CaptureSource`; a
// holder turns it back into its concrete kind with `downcast`.
//
// Ids: a microphone's is its sound-server source name, a camera's its stable device link
// (/dev/v4l/by-id, else by-path, else the node), a display's its RandR monitor's name, a
// window's its X window id in decimal. The id is what the source manager merges by.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavmir_capture {

struct SourceKind {
  enum class Tag { Screen, Camera, Microphone };
  Tag tag = Tag::Screen;
  bool is_window = false;  // Screen only: a single window rather than a whole display

  static SourceKind display() { return {Tag::Screen, false}; }
  static SourceKind window() { return {Tag::Screen, true}; }
  static SourceKind camera() { return {Tag::Camera, false}; }
  static SourceKind microphone() { return {Tag::Microphone, false}; }
  bool operator==(const SourceKind&) const = default;
};

enum class SourceStatus { Connected, Disconnected };

// The one kind of configuration a source offers: a camera's frame size and rate.
struct SupportedSourceConfiguration {
  uint32_t width = 0;
  uint32_t height = 0;
  float framerate = 0;  // frames per second
  bool operator==(const SupportedSourceConfiguration&) const = default;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& name() const = 0;
  virtual SourceKind kind() const = 0;
  virtual std::vector<SupportedSourceConfiguration> supported_configurations() const = 0;
};

using SharedSource = std::shared_ptr<const CaptureSource>;

// The concrete source behind `source`, or null when it is of another kind.
template <class T>
std::shared_ptr<const T> downcast(const SharedSource& source) {
  return std::dynamic_pointer_cast<const T>(source);
}

// "Is this the one I was given?" for a source listed under the id it was given by, `name_was`
// the name it had then (none when not known: the id answers, as before). A camera's id is the
// device's own only as its /dev/v4l/by-id link, which udev makes from the device's vendor,
// model and serial; a by-path link or a bare node is a place that another camera can take, so
// there the name must be the one it had. A microphone's id is the sound server's name of its
// device, a display's or window's its own: the id answers.
bool same_device(SourceKind kind, const std::string& id, const std::string& name,
                 const std::optional<std::string>& name_was);

// One element of the source manager's list and of its updates. Copying an entry shares the
// source object.
struct SourceEntry {
  SharedSource source;
  SourceStatus status = SourceStatus::Connected;
  bool authorized = false;
};

}  // namespace tavmir_capture
