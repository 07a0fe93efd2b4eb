/*
 * Turns channel addresses into text and back, and resolves a socket name to the file it stands
 * for. The text form passes through IpcPort::to_string and IpcPort::parse, which share one
 * separator, so a change to either must be matched in the other. Parsing checks only the shape and
 * the id; whether a name is usable is decided later, in to_local_socket_name. Nothing here opens a
 * socket or keeps state.
 */
#include "ipc/port.hpp"

#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_paths/paths.hpp"

namespace tavmir::ipc::port {
namespace {

constexpr std::string_view kSeparator = ":::";

// A decimal u32: an optional "+", then digits only (leading zeros allowed).
std::uint32_t parse_id(std::string_view text) {
  if (text.empty()) throw Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) throw Error("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
    // The bound is checked after each digit, so the 64-bit value cannot wrap: for "4294967296",
    // 429496729 * 10 + 6 is one above the limit and throws.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) throw Error("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

IpcName IpcName::server_name(const std::filesystem::path&, std::string_view file_name) {
  return IpcName(Namespaced{std::string(file_name)});
}

std::string IpcName::to_string() const {
  if (const auto* n = std::get_if<Namespaced>(&value)) return n->name;
  return utf8::to_lossy(std::get<FilePath>(value).path.native());
}

IpcPort IpcPort::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    // The leftmost match wins: "N:::a:::7" gives "N", "a" and "7", while a name containing the
    // separator yields a fourth part and is refused.
    std::size_t at = text.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(text);
  if (parts.size() != 3) throw Error("Invalid IPC port format");
  // Only an exact "F" selects a path; other kind texts, even an empty one, give a namespaced name.
  // The parts are views into `text`, so the name is copied.
  IpcName name = parts[0] == "F" ? IpcName(IpcName::FilePath{std::filesystem::path(std::string(parts[1]))})
                                 : IpcName(IpcName::Namespaced{std::string(parts[1])});
  return IpcPort{std::move(name), parse_id(parts[2])};
}

std::string IpcPort::to_string() const {
  return fmt::format("{}{}{}{}{}", name.kind(), kSeparator, name.to_string(), kSeparator, id);
}

}  // namespace tavmir::ipc::port

namespace tavmir::ipc {

LocalSocketName to_local_socket_name(const IpcName& name) {
  if (const auto* file = std::get_if<IpcName::FilePath>(&name.value)) {
    if (file->path.empty()) throw Error("Unsupported local socket name: an empty path");
    return LocalSocketName(file->path);
  }
  const std::string& text = std::get<IpcName::Namespaced>(name.value).name;
  // A namespaced name is one file in the socket folder, never a way out of it.
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
      text.find('\0') != std::string::npos) {
    throw Error("Unsupported local socket name: " + utf8::to_lossy(text));
  }
  return LocalSocketName(tavmir_paths::private_runtime_subdir("ipc") / text);
}

IpcName main_socket_name(const std::filesystem::path& ipc_dir) {
  auto scope = tavmir_execution_scope::current_execution_scope();
  // The scope's text becomes part of a file name, so a "/" in it would make to_local_socket_name
  // throw.
  std::string file_name = std::string(tavmir_execution_scope::to_string(scope)) + "-tavmir_main.sock";
  return IpcName::server_name(ipc_dir, file_name);
}

}  // namespace tavmir::ipc
