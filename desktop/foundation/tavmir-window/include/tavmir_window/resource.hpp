#pragma once

// What the resource manager of the window host asks of a resource service: the handlers
// that answer the URLs of the custom scheme's `resource` mode by their tag.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir_window::resource {

// A resource path taken apart: "source_thumbnail/abc/" is the tag "source_thumbnail" and the
// parameters "abc" and "".
struct ResourceRequest {
  std::string tag;
  std::vector<std::string> params;
};

struct FileBody {
  std::filesystem::path path;  // the manager reads the whole file
};
struct TextBody {
  std::string text;
};
struct BytesBody {
  std::vector<std::uint8_t> bytes;
};
using ResourceBody = std::variant<FileBody, TextBody, BytesBody>;

struct ResourceResponse {
  std::string content_type;  // sent as "Content-Type"
  ResourceBody body;
  // Only the application's own origin may read this answer: the manager names that origin
  // in "Access-Control-Allow-Origin" also when it would otherwise allow any ("*").
  bool own_origin_only = false;
};

// A failed answer: 400, 404 or 500 with the message as the body.
class ResourceError : public std::exception {
 public:
  enum class Kind { BadRequest, NotFound, Other };

  static ResourceError bad_request(std::string message) { return ResourceError(Kind::BadRequest, std::move(message)); }
  static ResourceError not_found(std::string message) { return ResourceError(Kind::NotFound, std::move(message)); }
  static ResourceError other(tavmir::Error error) {
    ResourceError e(Kind::Other, std::string(error.text()));
    e.error_ = std::move(error);
    return e;
  }

  Kind kind() const { return kind_; }
  int status() const { return kind_ == Kind::BadRequest ? 400 : kind_ == Kind::NotFound ? 404 : 500; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // For `Other`: the general error with its causes.
  const std::optional<tavmir::Error>& error() const { return error_; }

 private:
  ResourceError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<tavmir::Error> error_;
};

// Held through shared pointers and called from any thread.
class ResourceService {
 public:
  virtual ~ResourceService() = default;
  // Whether this service answers the request (decided by the tag alone).
  virtual bool accepts(const ResourceRequest& request) const = 0;
  // The answer; a failed one is thrown as ResourceError. Runs on the manager's runtime.
  virtual tavmir_async::Task<ResourceResponse> handle(ResourceRequest request) const = 0;
};

}  // namespace tavmir_window::resource
