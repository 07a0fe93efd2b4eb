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

// One element of the source manager's list and of its updates. Copying an entry shares the
// source object.
struct SourceEntry {
  SharedSource source;
  SourceStatus status = SourceStatus::Connected;
  bool authorized = false;
};

}  // namespace tavmir_capture
