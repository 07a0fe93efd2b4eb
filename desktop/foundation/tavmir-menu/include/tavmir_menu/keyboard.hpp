#pragma once

// Physical keys named by their place on the keyboard, with the code values of the W3C UI
// Events KeyboardEvent `code` list ("KeyA" is the key in the A position whatever the
// layout). The main key of a menu accelerator, and what the menu model's key texts name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tavmir_base/error.hpp"

namespace tavmir_menu {

// Every key code in declaration order.
#define TAVMIR_MENU_KEY_CODES(X) \
  X(Backquote) X(Backslash) X(BracketLeft) X(BracketRight) X(Comma) X(Digit0) X(Digit1) X(Digit2) X(Digit3) \
  X(Digit4) X(Digit5) X(Digit6) X(Digit7) X(Digit8) X(Digit9) X(Equal) X(IntlBackslash) X(IntlRo) X(IntlYen) \
  X(KeyA) X(KeyB) X(KeyC) X(KeyD) X(KeyE) X(KeyF) X(KeyG) X(KeyH) X(KeyI) X(KeyJ) X(KeyK) X(KeyL) X(KeyM) \
  X(KeyN) X(KeyO) X(KeyP) X(KeyQ) X(KeyR) X(KeyS) X(KeyT) X(KeyU) X(KeyV) X(KeyW) X(KeyX) X(KeyY) X(KeyZ) \
  X(Minus) X(Period) X(Quote) X(Semicolon) X(Slash) X(AltLeft) X(AltRight) X(Backspace) X(CapsLock) \
  X(ContextMenu) X(ControlLeft) X(ControlRight) X(Enter) X(MetaLeft) X(MetaRight) X(ShiftLeft) X(ShiftRight) \
  X(Space) X(Tab) X(Convert) X(KanaMode) X(Lang1) X(Lang2) X(Lang3) X(Lang4) X(Lang5) X(NonConvert) X(Delete) \
  X(End) X(Help) X(Home) X(Insert) X(PageDown) X(PageUp) X(ArrowDown) X(ArrowLeft) X(ArrowRight) X(ArrowUp) \
  X(NumLock) X(Numpad0) X(Numpad1) X(Numpad2) X(Numpad3) X(Numpad4) X(Numpad5) X(Numpad6) X(Numpad7) \
  X(Numpad8) X(Numpad9) X(NumpadAdd) X(NumpadBackspace) X(NumpadClear) X(NumpadClearEntry) X(NumpadComma) \
  X(NumpadDecimal) X(NumpadDivide) X(NumpadEnter) X(NumpadEqual) X(NumpadHash) X(NumpadMemoryAdd) \
  X(NumpadMemoryClear) X(NumpadMemoryRecall) X(NumpadMemoryStore) X(NumpadMemorySubtract) X(NumpadMultiply) \
  X(NumpadParenLeft) X(NumpadParenRight) X(NumpadStar) X(NumpadSubtract) X(Escape) X(Fn) X(FnLock) \
  X(PrintScreen) X(ScrollLock) X(Pause) X(BrowserBack) X(BrowserFavorites) X(BrowserForward) X(BrowserHome) \
  X(BrowserRefresh) X(BrowserSearch) X(BrowserStop) X(Eject) X(LaunchApp1) X(LaunchApp2) X(LaunchMail) \
  X(MediaPlayPause) X(MediaSelect) X(MediaStop) X(MediaTrackNext) X(MediaTrackPrevious) X(Power) X(Sleep) \
  X(AudioVolumeDown) X(AudioVolumeMute) X(AudioVolumeUp) X(WakeUp) X(Hyper) X(Super) X(Turbo) X(Abort) \
  X(Resume) X(Suspend) X(Again) X(Copy) X(Cut) X(Find) X(Open) X(Paste) X(Props) X(Select) X(Undo) \
  X(Hiragana) X(Katakana) X(Unidentified) X(F1) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9) X(F10) X(F11) \
  X(F12) X(F13) X(F14) X(F15) X(F16) X(F17) X(F18) X(F19) X(F20) X(F21) X(F22) X(F23) X(F24) X(F25) X(F26) \
  X(F27) X(F28) X(F29) X(F30) X(F31) X(F32) X(F33) X(F34) X(F35) X(BrightnessDown) X(BrightnessUp) \
  X(DisplayToggleIntExt) X(KeyboardLayoutSelect) X(LaunchAssistant) X(LaunchControlPanel) \
  X(LaunchScreenSaver) X(MailForward) X(MailReply) X(MailSend) X(MediaFastForward) X(MediaPause) X(MediaPlay) \
  X(MediaRecord) X(MediaRewind) X(MicrophoneMuteToggle) X(PrivacyScreenToggle) X(SelectTask) \
  X(ShowAllWindows) X(ZoomToggle)

enum class KeyCode : std::uint8_t {
#define TAVMIR_MENU_KEY_ENUM(name) name,
  TAVMIR_MENU_KEY_CODES(TAVMIR_MENU_KEY_ENUM)
#undef TAVMIR_MENU_KEY_ENUM
};

inline constexpr std::size_t kKeyCodeCount = 215;

// The code name of a key, exactly as listed ("KeyA", "MetaLeft"); never a legacy name.
std::string_view name(KeyCode key);

// The error of parsing a key name; its message is "Unrecognized code".
class UnrecognizedCode : public tavmir::Error {
 public:
  UnrecognizedCode() : tavmir::Error("Unrecognized code") {}
};

// The key that `text` names: one of the code names or a legacy name ("OSLeft",
// "VolumeUp", ...), compared byte for byte over the whole text. Allocates nothing.
std::optional<KeyCode> try_parse_key_code(std::string_view text);
// As above; throws UnrecognizedCode for any other text.
KeyCode parse_key_code(std::string_view text);

}  // namespace tavmir_menu
