#include "tavmir_menu/error.hpp"

namespace tavmir_menu {

namespace {

std::string message_of(MenuError::Kind kind, const std::string& text) {
  using Kind = MenuError::Kind;
  switch (kind) {
    case Kind::UnsupportedKey:
      return "Couldn't recognize \"" + text +
             "\" as a valid key for accelerator, if you feel like it should be, please report this to " +
             std::string(MenuError::kIssueTracker);
    case Kind::EmptyToken:
      return "Found empty token while parsing accelerator: " + text;
    case Kind::InvalidFormat:
      return "Invalid accelerator format: \"" + text +
             "\", an accelerator should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
    case Kind::NotAChildOfThisMenu:
      return "This menu item is not a child of this `Menu` or `Submenu`";
    case Kind::SubmenuNotFound:
      return "submenu not found";
    case Kind::NotInitialized:
      return "This menu has not been initialized for this hwnd`";
    case Kind::AlreadyInitialized:
      return "This menu has already been initialized for this hwnd`";
  }
  return "menu error";
}

}  // namespace

MenuError::MenuError(Kind kind, std::string text)
    : tavmir::Error(message_of(kind, text)), kind_(kind), text_(std::move(text)) {}

std::string_view MenuError::debug_name() const {
  switch (kind_) {
    case Kind::UnsupportedKey: return "UnsupportedKey";
    case Kind::EmptyToken: return "EmptyToken";
    case Kind::InvalidFormat: return "InvalidFormat";
    case Kind::NotAChildOfThisMenu: return "NotAChildOfThisMenu";
    case Kind::SubmenuNotFound: return "SubmenuNotFound";
    case Kind::NotInitialized: return "NotInitialized";
    case Kind::AlreadyInitialized: return "AlreadyInitialized";
  }
  return "MenuError";
}

}  // namespace tavmir_menu
