#pragma once

// Keyboard accelerators of menu items: a set of modifiers and one key, the id derived from
// them, and the text that a menu item shows at its right edge. Nothing translates key
// presses through them: they are shown, and kept as data in each menu's table.

#include <cstdint>
#include <optional>
#include <string>

#include "tavmir_menu/keyboard.hpp"

namespace tavmir_menu {

enum class Modifiers : std::uint32_t {
  NONE = 0,
  ALT = 0x0001,
  CONTROL = 0x0008,
  META = 0x0040,  // never stored: it becomes SUPER
  SHIFT = 0x0200,
  SUPER = 0x2000,  // the Windows key
};

constexpr Modifiers operator|(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr Modifiers operator&(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr bool contains(Modifiers set, Modifiers bit) { return (set & bit) != Modifiers::NONE; }

// A plain value: equal modifiers and key give equal accelerators, ids included.
struct Accelerator {
  // An absent set is the empty one; META becomes SUPER.
  Accelerator(std::optional<Modifiers> modifiers, KeyCode key);

  Modifiers modifiers;
  KeyCode key;
  std::uint32_t id;  // the low 32 bits of SipHash-1-3 (zero key) of the id text and 0xFF

  bool operator==(const Accelerator&) const = default;
};

// "shift+", "control+", "alt+", "super+" as set, in that order, then the key's code name:
// what the id is hashed from.
std::string accelerator_id_text(Modifiers modifiers, KeyCode key);

namespace platform_impl {

// "Ctrl+", "Shift+", "Alt+", "Windows+" as set, then the key's display form ("A", "Del",
// "PgDn", "F5"): written after `out`'s text.
void accelerator_label(const Accelerator& accelerator, std::string& out);
std::string accelerator_label(const Accelerator& accelerator);

// The native virtual-key code of a key (always below 0x100); throws
// MenuError::unsupported_key with the key's code name for the keys that have none.
std::uint16_t key_to_virtual_key(KeyCode key);

// An accelerator-table entry: flags (0x01 virtual key, 0x04 Shift, 0x08 Ctrl, 0x10 Alt; the
// Windows key has no flag), key and command.
struct AccelEntry {
  std::uint8_t fVirt = 0;
  std::uint16_t key = 0;
  std::uint16_t cmd = 0;
  bool operator==(const AccelEntry&) const = default;
};

// Throws as key_to_virtual_key.
AccelEntry accel_entry(const Accelerator& accelerator, std::uint16_t command);

}  // namespace platform_impl

}  // namespace tavmir_menu
