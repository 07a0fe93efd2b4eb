#include "tavmir_menu/accelerator.hpp"

#include <array>

#include "siphash.hpp"
#include "tavmir_menu/error.hpp"

namespace tavmir_menu {

namespace {

using K = KeyCode;

constexpr std::array<std::uint8_t, 16> kZeroKey{};

bool in_range(KeyCode key, KeyCode first, KeyCode last) {
  return static_cast<int>(key) >= static_cast<int>(first) && static_cast<int>(key) <= static_cast<int>(last);
}
int offset(KeyCode key, KeyCode first) { return static_cast<int>(key) - static_cast<int>(first); }

// The label of a key where it differs from its code name; empty otherwise.
std::string_view display_form(KeyCode key) {
  switch (key) {
    case K::Backquote: return "`";
    case K::Backslash: return "\\";
    case K::BracketLeft: return "[";
    case K::BracketRight: return "]";
    case K::Comma: return ",";
    case K::Equal: return "=";
    case K::Minus: return "-";
    case K::Period: return ".";
    case K::Quote: return "'";
    case K::Semicolon: return ";";
    case K::Slash: return "/";
    case K::Delete: return "Del";
    case K::Insert: return "Ins";
    case K::PageDown: return "PgDn";
    case K::PageUp: return "PgUp";
    case K::ArrowDown: return "Down";
    case K::ArrowLeft: return "Left";
    case K::ArrowRight: return "Right";
    case K::ArrowUp: return "Up";
    case K::Escape: return "Esc";
    default: return {};
  }
}

struct VirtualKey {
  KeyCode key;
  std::uint16_t vk;
};

// The keys outside the ranges Digit0-9, KeyA-Z and F1-F24 that have a virtual key.
constexpr std::array<VirtualKey, 51> kVirtualKeys = {{
    {K::Backquote, 0xC0},       {K::Backslash, 0xDC},        {K::BracketLeft, 0xDB},
    {K::BracketRight, 0xDD},    {K::Comma, 0xBC},            {K::Equal, 0xBB},
    {K::Minus, 0xBD},           {K::Period, 0xBE},           {K::Quote, 0xDE},
    {K::Semicolon, 0xBA},       {K::Slash, 0xBF},            {K::Backspace, 0x08},
    {K::CapsLock, 0x14},        {K::ContextMenu, 0x5D},      {K::Enter, 0x0D},
    {K::Space, 0x20},           {K::Tab, 0x09},              {K::Convert, 0x1C},
    {K::KanaMode, 0x15},        {K::NonConvert, 0x1D},       {K::Delete, 0x2E},
    {K::End, 0x23},             {K::Help, 0x2F},             {K::Home, 0x24},
    {K::Insert, 0x2D},          {K::PageDown, 0x22},         {K::PageUp, 0x21},
    {K::ArrowDown, 0x28},       {K::ArrowLeft, 0x25},        {K::ArrowRight, 0x27},
    {K::ArrowUp, 0x26},         {K::NumLock, 0x90},          {K::Escape, 0x1B},
    {K::PrintScreen, 0x2C},     {K::ScrollLock, 0x91},       {K::Pause, 0x13},
    {K::BrowserBack, 0xA6},     {K::BrowserForward, 0xA7},   {K::BrowserRefresh, 0xA8},
    {K::BrowserStop, 0xA9},     {K::BrowserSearch, 0xAA},    {K::BrowserFavorites, 0xAB},
    {K::BrowserHome, 0xAC},     {K::AudioVolumeMute, 0xAD},  {K::AudioVolumeDown, 0xAE},
    {K::AudioVolumeUp, 0xAF},   {K::MediaTrackNext, 0xB0},   {K::MediaTrackPrevious, 0xB1},
    {K::MediaStop, 0xB2},       {K::MediaPlayPause, 0xB3},   {K::LaunchMail, 0xB4},
}};

}  // namespace

std::string accelerator_id_text(Modifiers modifiers, KeyCode key) {
  std::string text;
  if (contains(modifiers, Modifiers::SHIFT)) text += "shift+";
  if (contains(modifiers, Modifiers::CONTROL)) text += "control+";
  if (contains(modifiers, Modifiers::ALT)) text += "alt+";
  if (contains(modifiers, Modifiers::SUPER)) text += "super+";
  text += name(key);
  return text;
}

Accelerator::Accelerator(std::optional<Modifiers> mods, KeyCode code) : modifiers(mods.value_or(Modifiers::NONE)), key(code) {
  if (contains(modifiers, Modifiers::META)) {
    modifiers = static_cast<Modifiers>(static_cast<std::uint32_t>(modifiers) & ~static_cast<std::uint32_t>(Modifiers::META));
    modifiers = modifiers | Modifiers::SUPER;
  }
  // A text hashes as its bytes followed by 0xFF.
  std::string message = accelerator_id_text(modifiers, key);
  message.push_back('\xff');
  id = static_cast<std::uint32_t>(detail::siphash(1, 3, kZeroKey, message));
}

namespace platform_impl {

void accelerator_label(const Accelerator& accelerator, std::string& out) {
  const Modifiers m = accelerator.modifiers;
  if (contains(m, Modifiers::CONTROL)) out += "Ctrl+";
  if (contains(m, Modifiers::SHIFT)) out += "Shift+";
  if (contains(m, Modifiers::ALT)) out += "Alt+";
  if (contains(m, Modifiers::SUPER)) out += "Windows+";
  const KeyCode key = accelerator.key;
  if (in_range(key, K::Digit0, K::Digit9)) {
    out += static_cast<char>('0' + offset(key, K::Digit0));
  } else if (in_range(key, K::KeyA, K::KeyZ)) {
    out += static_cast<char>('A' + offset(key, K::KeyA));
  } else if (auto form = display_form(key); !form.empty()) {
    out += form;
  } else {
    out += name(key);
  }
}

std::string accelerator_label(const Accelerator& accelerator) {
  std::string out;
  accelerator_label(accelerator, out);
  return out;
}

std::uint16_t key_to_virtual_key(KeyCode key) {
  if (in_range(key, K::Digit0, K::Digit9)) return static_cast<std::uint16_t>(0x30 + offset(key, K::Digit0));
  if (in_range(key, K::KeyA, K::KeyZ)) return static_cast<std::uint16_t>(0x41 + offset(key, K::KeyA));
  if (in_range(key, K::F1, K::F24)) return static_cast<std::uint16_t>(0x70 + offset(key, K::F1));
  for (const auto& entry : kVirtualKeys)
    if (entry.key == key) return entry.vk;
  throw MenuError::unsupported_key(std::string(name(key)));
}

AccelEntry accel_entry(const Accelerator& accelerator, std::uint16_t command) {
  AccelEntry entry;
  entry.key = key_to_virtual_key(accelerator.key);
  entry.fVirt = 0x01;
  if (contains(accelerator.modifiers, Modifiers::SHIFT)) entry.fVirt |= 0x04;
  if (contains(accelerator.modifiers, Modifiers::CONTROL)) entry.fVirt |= 0x08;
  if (contains(accelerator.modifiers, Modifiers::ALT)) entry.fVirt |= 0x10;
  entry.cmd = command;
  return entry;
}

}  // namespace platform_impl

}  // namespace tavmir_menu
