#pragma once

// Names and addresses on the main socket. The main socket has a name; a service process is
// given the address of its channel on the command line (`--ipc`): the socket's name and the
// channel id, written "<kind>:::<name>:::<id>".
//
// On Linux a namespaced name ("N") is a socket file of that name in the "ipc" folder of the
// private runtime folder; a file-path name ("F") is the path of a socket file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "ipc/local_socket.hpp"

namespace tavmir::ipc::port {

class IpcName {
 public:
  struct Namespaced {
    std::string name;
    bool operator==(const Namespaced&) const = default;
  };
  struct FilePath {
    std::filesystem::path path;
    bool operator==(const FilePath&) const = default;
  };

  IpcName(Namespaced n) : value(std::move(n)) {}
  IpcName(FilePath p) : value(std::move(p)) {}

  // The main socket's name: namespaced, with a copy of `file_name`. The folder is not part
  // of the name here (namespaced names have a folder of their own); it is taken so that
  // callers obtain, and so create, the IPC folder first.
  static IpcName server_name(const std::filesystem::path& ipc_dir, std::string_view file_name);

  bool is_namespaced() const { return std::holds_alternative<Namespaced>(value); }
  // The kind letter: "N" or "F".
  char kind() const { return is_namespaced() ? 'N' : 'F'; }
  // The namespaced text, or the path with invalid UTF-8 replaced by U+FFFD.
  std::string to_string() const;

  bool operator==(const IpcName&) const = default;

  std::variant<Namespaced, FilePath> value;
};

// The address of one channel on the main socket. Channel 0 is a second instance.
struct IpcPort {
  IpcName name;
  std::uint32_t id = 0;

  // "<kind>:::<name>:::<id>". Throws tavmir::Error: "Invalid IPC port format" unless there
  // are exactly three parts, or the integer error of the id part.
  static IpcPort parse(std::string_view text);
  std::string to_string() const;

  bool operator==(const IpcPort&) const = default;
};

}  // namespace tavmir::ipc::port

namespace tavmir::ipc {

using port::IpcName;
using port::IpcPort;

// The socket file that a name stands for. Namespaced names must be plain file names.
// Throws tavmir::Error (also when the private runtime folder cannot be made).
LocalSocketName to_local_socket_name(const IpcName& name);

// The main socket of this execution scope: namespaced "<scope>-tavmir_main.sock".
IpcName main_socket_name(const std::filesystem::path& ipc_dir);

}  // namespace tavmir::ipc

template <>
struct fmt::formatter<tavmir::ipc::port::IpcName> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tavmir::ipc::port::IpcName& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<tavmir::ipc::port::IpcPort> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tavmir::ipc::port::IpcPort& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
