/*
 * Builds the child's argument list and the log and error prefix, which the handle templates share
 * across service kinds.
 */
#include "service/handle.hpp"

#include <fmt/format.h>

namespace tavmir::service::handle {

std::vector<std::string> service_command_line(std::string_view name, const ipc::IpcPort& port, bool enable_gpu) {
  // The program path is left out, since spawn passes it separately.
  std::vector<std::string> args = {"service", "--service", std::string(name), "--ipc", port.to_string()};
  if (enable_gpu) args.emplace_back("--enable-gpu");
  return args;
}

void init_com_for_service_thread() {}

std::string handle_prefix(std::string_view name, std::uint32_t pid) {
  return fmt::format("service_handle: [name={}, pid={}", name, pid);
}

}  // namespace tavmir::service::handle
