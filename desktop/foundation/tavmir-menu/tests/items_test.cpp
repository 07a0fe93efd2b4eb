// What needs no widget: ids, handles and the About box's text. No other test of this binary
// makes items, so the ids count from the process's first.

#include <gtest/gtest.h>

#include "tavmir_menu/menu.hpp"

namespace tavmir_menu {
namespace items_test {

TEST(MenuItems, IdsCountFrom1000AcrossEveryKind) {
  TextItem first("A", true, std::nullopt);
  EXPECT_EQ(first.inspect().internal_id, 1000u);
  EXPECT_EQ(first.id(), "1000");
  CheckItem named("B", true, false, std::nullopt, "named");
  EXPECT_EQ(named.inspect().internal_id, 1001u);
  EXPECT_EQ(named.id(), "named");
  PredefinedItem cut(PredefinedKind::Cut);
  EXPECT_EQ(cut.id(), "1002");
  EXPECT_EQ(cut.inspect().text, "Cu&t");
  Submenu submenu("S", true);
  EXPECT_EQ(submenu.id(), "1003");
  // Equal ids, distinct items.
  TextItem twin("T", true, std::nullopt, "same");
  TextItem other_twin("T", true, std::nullopt, "same");
  EXPECT_NE(twin.inspect().internal_id, other_twin.inspect().internal_id);
  // A handle's kind shares the item; the id moves out of the last holder only.
  MenuItemKind kind = named.kind();
  ASSERT_TRUE(std::holds_alternative<CheckItem>(kind));
  EXPECT_EQ(kind.handle().inspect().internal_id, 1001u);
  EXPECT_EQ(std::move(named).into_id(), "named");
  EXPECT_EQ(kind.handle().id(), "named");
}

TEST(MenuItems, AboutTexts) {
  struct Case {
    AboutInfo info;
    const char* text;
    const char* title;
  };
  auto with = [](auto set) {
    AboutInfo info;
    set(info);
    return info;
  };
  const Case cases[] = {
      {AboutInfo{}, "", "About "},
      {with([](AboutInfo& i) { i.name = "Tavmir"; }), "Name: Tavmir\n", "About Tavmir"},
      {with([](AboutInfo& i) {
         i.version = "1.2.3";
         i.short_version = "1.2";
       }),
       "Version: 1.2.3 (1.2)\n", "About "},
      {with([](AboutInfo& i) { i.website_label = "Home"; }), "Website: Home\n", "About "},
      {with([](AboutInfo& i) {
         i.website = "https://example.org";
         i.website_label = "Home";
         i.authors = std::vector<std::string>{};
       }),
       "Authors: \nWebsite: Home https://example.org\n", "About "},
      {with([](AboutInfo& i) {
         i.name = "T";
         i.authors = std::vector<std::string>{"A", "B"};
         i.license = "MIT";
         i.comments = "Hello";
         i.notice = "(c)";
         i.credits = "not shown";
       }),
       "Name: T\nAuthors: A, B\nLicense: MIT\n\nHello\n\n(c)\n", "About T"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(about_text(c.info), c.text);
    EXPECT_EQ(about_title(c.info), c.title);
  }
}

}  // namespace items_test
}  // namespace tavmir_menu
