#pragma once

// The error value of the menu component's operations.

#include <cstdint>
#include <string>
#include <string_view>

#include "tavmir_base/error.hpp"

namespace tavmir_menu {

class MenuError : public tavmir::Error {
 public:
  // The first three are the accelerator errors (AcceleratorParseError), each with a text.
  enum class Kind : std::uint8_t {
    UnsupportedKey,  // the code name of a key without a native key code
    EmptyToken,      // the accelerator text being parsed
    InvalidFormat,   // the accelerator text being parsed
    NotAChildOfThisMenu,
    SubmenuNotFound,
    NotInitialized,
    AlreadyInitialized,
  };

  static MenuError unsupported_key(std::string key_name) { return {Kind::UnsupportedKey, std::move(key_name)}; }
  static MenuError empty_token(std::string text) { return {Kind::EmptyToken, std::move(text)}; }
  static MenuError invalid_format(std::string text) { return {Kind::InvalidFormat, std::move(text)}; }
  static MenuError not_a_child() { return {Kind::NotAChildOfThisMenu, {}}; }
  static MenuError submenu_not_found() { return {Kind::SubmenuNotFound, {}}; }
  static MenuError not_initialized() { return {Kind::NotInitialized, {}}; }
  static MenuError already_initialized() { return {Kind::AlreadyInitialized, {}}; }

  Kind kind() const { return kind_; }
  // The text an accelerator error carries; empty for the others.
  const std::string& text() const { return text_; }
  // The debug form: the variant's name.
  std::string_view debug_name() const;

  // Where reports of a key that should be supported go.
  static constexpr std::string_view kIssueTracker = "https://tavmir.app/support/menu-keys";

 private:
  MenuError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
};

}  // namespace tavmir_menu
