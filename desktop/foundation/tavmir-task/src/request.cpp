/*
 * Supplies what identifies and describes a request: its id, its hash and its printed form. The
 * hash covers the kind and the arguments only, so requests that differ in id or priority still
 * count as equal, which is what lets the manager share their execution.
 */
#include "tavmir_task/request.hpp"

#include <fmt/format.h>

#include "tavmir_task/hash.hpp"

namespace tavmir_task {

std::string_view priority_name(TaskPriority priority) noexcept {
  switch (priority) {
    case TaskPriority::Critical:
      return "Critical";
    case TaskPriority::High:
      return "High";
    case TaskPriority::Normal:
      return "Normal";
    case TaskPriority::Low:
      return "Low";
    case TaskPriority::Background:
      return "Background";
  }
  // Reached only by a value outside the enumerators.
  return "Normal";
}

TaskAffinity TaskAffinity::from_pairs(std::vector<std::pair<std::string, std::string>> pairs) {
  TaskAffinity affinity;
  // A repeated key keeps its last value: a=1 followed by a=2 leaves a=2.
  for (auto& [key, value] : pairs) affinity.entries_[std::move(key)] = std::move(value);
  return affinity;
}

namespace {

void append_affinity_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // as unsigned they are copied unchanged.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

std::string TaskAffinity::debug() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : entries_) {
    if (!first) out += ", ";
    first = false;
    append_affinity_quoted(out, key);
    out += ": ";
    append_affinity_quoted(out, value);
  }
  out += "}";
  return out;
}

std::string display(const TaskRequest& request) {
  return fmt::format("[kind={}, id={}, priority={}, hash={}]", request.kind, request.id,
                     priority_name(request.priority), request.hash);
}

std::string args_digest(const TaskArgs& args) { return blake3_hex(plain_text(args)); }

// For the kind sample this hashes "sample:" followed by the digest of the arguments.
std::string request_hash(std::string_view kind, const TaskArgs& args) {
  std::string text(kind);
  text += ':';
  text += args_digest(args);
  return blake3_hex(text);
}

// Increment and read happen under one lock, so no two callers get the same id.
tavmir_async::Task<TaskRequestId> TaskRequestIdGenerator::next() {
  auto guard = co_await counter_->lock();
  *guard += 1;
  co_return *guard;
}

}  // namespace tavmir_task
