/*
 * Checks how an accelerator becomes a menu label, an id text, a hashed id and a native table
 * entry, and which errors come out when a key has no native code. The hash is first pinned through
 * accelerator ids and then checked directly against known vectors, so a failure in both points to
 * the hash and a failure in the ids alone points to the id text. The last test fixes the wording
 * of the menu errors.
 */
#include "tavmir_menu/accelerator.hpp"

#include <gtest/gtest.h>

#include <string>

#include "siphash.hpp"
#include "tavmir_menu/error.hpp"

namespace tavmir_menu {
namespace accelerator_test {

using platform_impl::accel_entry;
using platform_impl::accelerator_label;
using platform_impl::key_to_virtual_key;

constexpr auto CONTROL = Modifiers::CONTROL;
constexpr auto SHIFT = Modifiers::SHIFT;
constexpr auto ALT = Modifiers::ALT;
constexpr auto META = Modifiers::META;
constexpr auto SUPER = Modifiers::SUPER;

TEST(Accelerators, LabelsIdTextsAndEntries) {
  struct Case {
    std::optional<Modifiers> modifiers;
    KeyCode key;
    const char* label;
    const char* id_text;
    std::uint8_t fvirt;
    std::uint16_t vk;
  };
  // The two texts order modifiers differently: Ctrl comes before Shift in the label, but shift
  // before control in the id text. The flag byte starts at 0x01 and adds 0x04 for Shift, 0x08 for
  // Control and 0x10 for Alt, so Control with Shift gives 0x0D. Super adds no bit, which is why
  // the row with META and CONTROL expects only 0x09.
  const Case cases[] = {
      {std::nullopt, KeyCode::KeyA, "A", "KeyA", 0x01, 0x41},
      {CONTROL | SHIFT, KeyCode::KeyS, "Ctrl+Shift+S", "shift+control+KeyS", 0x0D, 0x53},
      {META | CONTROL, KeyCode::KeyK, "Ctrl+Windows+K", "control+super+KeyK", 0x09, 0x4B},
      {ALT, KeyCode::F4, "Alt+F4", "alt+F4", 0x11, 0x73},
      {Modifiers::NONE, KeyCode::Enter, "Enter", "Enter", 0x01, 0x0D},
      {Modifiers::NONE, KeyCode::Escape, "Esc", "Escape", 0x01, 0x1B},
      {Modifiers::NONE, KeyCode::Delete, "Del", "Delete", 0x01, 0x2E},
      {Modifiers::NONE, KeyCode::Backquote, "`", "Backquote", 0x01, 0xC0},
      {SHIFT | ALT, KeyCode::Digit7, "Shift+Alt+7", "shift+alt+Digit7", 0x15, 0x37},
      {Modifiers::NONE, KeyCode::PageDown, "PgDn", "PageDown", 0x01, 0x22},
      {Modifiers::NONE, KeyCode::Backslash, "\\", "Backslash", 0x01, 0xDC},
      {Modifiers::NONE, KeyCode::F24, "F24", "F24", 0x01, 0x87},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id_text);
    Accelerator a(c.modifiers, c.key);
    // The constructor turns META into SUPER, so code that reads the modifiers later has just one
    // of them to handle.
    EXPECT_FALSE(contains(a.modifiers, META));
    EXPECT_EQ(accelerator_label(a), c.label);
    EXPECT_EQ(accelerator_id_text(a.modifiers, a.key), c.id_text);
    EXPECT_EQ(accel_entry(a, 1234), (platform_impl::AccelEntry{c.fvirt, c.vk, 1234}));
  }
}

TEST(Accelerators, IdsAreSipHash13OfTheIdText) {
  // The low 32 bits of SipHash-1-3 under the zero key, over the id text and one 0xFF byte.
  EXPECT_EQ(Accelerator(std::nullopt, KeyCode::KeyA).id, 0xfdb8f416u);
  // The id hashes the id text, so a change to a key name or to the modifier order changes these
  // values; the order in which the caller combines modifiers does not matter.
  EXPECT_EQ(Accelerator(CONTROL | SHIFT, KeyCode::KeyS).id, 0x859ef38bu);
  EXPECT_EQ(Accelerator(META | CONTROL, KeyCode::KeyK).id, 0xf9c42eaau);
  EXPECT_EQ(Accelerator(ALT, KeyCode::F4).id, 0x4d03c244u);
  // META, SUPER and both are one accelerator; equal inputs give equal values.
  const Accelerator meta(META, KeyCode::KeyK);
  EXPECT_EQ(meta.id, 0xf086434au);
  EXPECT_EQ(meta, Accelerator(SUPER, KeyCode::KeyK));
  EXPECT_EQ(meta, Accelerator(META | SUPER, KeyCode::KeyK));
  EXPECT_EQ(meta.modifiers, SUPER);
  // Every modifier is part of the hashed text, so adding SHIFT must give another id for the same
  // key.
  EXPECT_NE(meta.id, Accelerator(SUPER | SHIFT, KeyCode::KeyK).id);
}

TEST(Accelerators, SipHashMeetsThePublishedVectors) {
  // SipHash-2-4, key 00..0f, messages 00, 00 01, ...: the reference vectors.
  std::array<std::uint8_t, 16> key{};
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::string message;
  const std::uint64_t first[] = {0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
                                 0x85676696d7fb7e2dULL};
  // The check comes before the push, so the first round hashes an empty message and the fourth the
  // bytes 00 01 02. These short messages exercise only the closing block.
  for (std::size_t n = 0; n < 4; ++n) {
    EXPECT_EQ(detail::siphash(2, 4, key, message), first[n]) << n;
    message.push_back(static_cast<char>(n));
  }
  // The paper's example: fifteen bytes 00..0e.
  message.clear();
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  // Fifteen bytes make one full block and a 7-byte tail, so this covers the block loop as well.
  EXPECT_EQ(detail::siphash(2, 4, key, message), 0xa129ca6149be45e5ULL);
}

TEST(Accelerators, KeysWithoutANativeCodeAreRefused) {
  int supported = 0;
  // Walks the whole enum by number: each key must either give a code below 0x100 or throw an error
  // that carries the key's own name.
  for (std::size_t i = 0; i < kKeyCodeCount; ++i) {
    try {
      EXPECT_LT(key_to_virtual_key(static_cast<KeyCode>(i)), 0x100);
      ++supported;
    } catch (const MenuError& e) {
      EXPECT_EQ(e.kind(), MenuError::Kind::UnsupportedKey);
      EXPECT_EQ(e.text(), name(static_cast<KeyCode>(i)));
    }
  }
  // Pins the size of the supported set, so a key gained or lost in the conversion shows up even
  // though the loop accepts both outcomes. Update it together with the conversion.
  EXPECT_EQ(supported, 111);
  // A label can still be made for such a key, using its plain name; the refusal comes only when
  // the native entry is built.
  const Accelerator numpad(CONTROL, KeyCode::Numpad0);
  EXPECT_EQ(accelerator_label(numpad), "Ctrl+Numpad0");
  try {
    accel_entry(numpad, 1);
    ADD_FAILURE() << "converted";
  } catch (const MenuError& e) {
    EXPECT_EQ(e.debug_name(), "UnsupportedKey");
    // Only the start of the message is compared; what follows it is left open.
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Couldn't recognize \"Numpad0\" as a valid key for accelerator, if you feel like it should be, please "
        "report this to "))
        << e.what();
  }
  EXPECT_THROW(key_to_virtual_key(KeyCode::F25), MenuError);
}

TEST(MenuErrors, Messages) {
  const std::pair<MenuError, const char*> cases[] = {
      {MenuError::empty_token("Ctrl+"), "Found empty token while parsing accelerator: Ctrl+"},
      {MenuError::invalid_format("A+B"),
       "Invalid accelerator format: \"A+B\", an accelerator should have the modifiers first and only one main key, "
       "for example: \"Shift + Alt + K\""},
      {MenuError::not_a_child(), "This menu item is not a child of this `Menu` or `Submenu`"},
      {MenuError::submenu_not_found(), "submenu not found"},
      {MenuError::not_initialized(), "This menu has not been initialized for this hwnd`"},
      {MenuError::already_initialized(), "This menu has already been initialized for this hwnd`"},
  };
  // Compares the full text character by character, so punctuation and backticks count too.
  for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
  EXPECT_EQ(MenuError::already_initialized().debug_name(), "AlreadyInitialized");
}

}  // namespace accelerator_test
}  // namespace tavmir_menu
