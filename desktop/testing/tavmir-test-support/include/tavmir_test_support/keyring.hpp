#pragma once

// A session bus of the test's own with an unlocked keyring on it: the desktop's secret
// store for tests, away from the user's. The bus ends with this object (and with the test
// process, however that ends); the keyring daemon ends with its bus. Its files live in a
// temporary home of their own.

#include <sys/types.h>

#include <optional>
#include <string>

#include "tavmir_test_support/process.hpp"

namespace tavmir_test_support {

class PrivateKeyring {
 public:
  // Never throws: a bus or keyring that did not start leaves `address()` empty and
  // `reason()` says why.
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // The bus's address, for DBUS_SESSION_BUS_ADDRESS.
  const std::optional<std::string>& address() const { return address_; }
  const std::string& reason() const { return reason_; }

  // Points this process at the bus. A process keeps the first session bus it talks to, so
  // call this before anything uses the secret store.
  void use() const;

 private:
  TempDir home_;
  pid_t bus_pid_ = 0;
  std::optional<std::string> address_;
  std::string reason_;
};

}  // namespace tavmir_test_support
