/*
 * Pins down how tavmir::Error stores its text, links causes and renders the chain. Layers are
 * built with context, context_over or from, and the expected strings fix the order: outermost text
 * first, root cause last. The short form shows the top text alone, the alternate form joins the
 * layers with colons, and the long form lists the causes on lines of their own.
 */
#include "tavmir_base/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace error_test {

using tavmir::Error;

// A source error with a cause of its own, as component errors have.
class Wrapped : public std::runtime_error, public tavmir::HasSource {
 public:
  Wrapped(std::string text, std::exception_ptr cause)
      : std::runtime_error(std::move(text)), cause_(std::move(cause)) {}
  // Error::from follows this to the next link, which is how the cause's text ends up behind the
  // wrapper's own in the tests below.
  std::exception_ptr source() const noexcept override { return cause_; }

 private:
  std::exception_ptr cause_;
};

TEST(ErrorValue, LiteralTextsAreKeptByReference) {
  static const char literal[] = "Project not found";
  Error e(literal);
  EXPECT_TRUE(e.text_is_static());
  // Compares addresses, not contents, so a copy of the literal would fail here.
  EXPECT_EQ(e.text().data(), literal);

  Error f = Error::format("no arguments here");
  EXPECT_TRUE(f.text_is_static());
  EXPECT_EQ(f.text(), "no arguments here");

  Error empty = Error::format("");
  EXPECT_EQ(empty.text(), "");

  // Doubled braces have to be collapsed even without arguments, so the result differs from the
  // literal and must be owned text.
  Error braces = Error::format("a {{ b");
  EXPECT_FALSE(braces.text_is_static());
  EXPECT_EQ(braces.text(), "a { b");

  Error owned = Error::format("id {} of {}", 7, "scene");
  EXPECT_FALSE(owned.text_is_static());
  EXPECT_EQ(owned.text(), "id 7 of scene");
  EXPECT_STREQ(owned.what(), "id 7 of scene");
}

TEST(ErrorValue, NoCauseRendersTheSameInEveryForm) {
  Error e("channel closed");
  EXPECT_EQ(e.short_form(), "channel closed");
  EXPECT_EQ(e.alternate_form(), "channel closed");
  EXPECT_EQ(e.long_form(), "channel closed");
  EXPECT_EQ(fmt::format("{}|{:#}|{:?}", e, e, e), "channel closed|channel closed|channel closed");
}

// Mixes static and owned texts in one chain, since both kinds must render alike. Two causes are
// numbered from 0, while the single cause of the middle layer is printed without a number.
TEST(ErrorValue, ThreeLayersWithStaticAndOwnedTexts) {
  Error inner = Error::format("file {} is locked", "a.db");                  // owned
  Error middle = inner.context("Failed to open database");                    // static
  Error outer = middle.context(std::string("Failed to initialize activity actor"));  // owned

  EXPECT_EQ(outer.short_form(), "Failed to initialize activity actor");
  EXPECT_EQ(outer.alternate_form(),
            "Failed to initialize activity actor: Failed to open database: file a.db is locked");
  EXPECT_EQ(outer.long_form(),
            "Failed to initialize activity actor\n"
            "\n"
            "Caused by:\n"
            "    0: Failed to open database\n"
            "    1: file a.db is locked");
  // The list leaves out the error's own text and holds only what lies beneath it.
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"Failed to open database", "file a.db is locked"}));
  // Context does not change the layer below it.
  EXPECT_EQ(middle.long_form(), "Failed to open database\n\nCaused by:\n    file a.db is locked");
}

TEST(ErrorValue, ContextOverSourceErrorWithoutSource) {
  auto source = std::make_exception_ptr(std::runtime_error("out of range integral type conversion attempted"));
  Error e = Error::context_over(source, "Failed to migrate");
  EXPECT_EQ(e.long_form(),
            "Failed to migrate\n\nCaused by:\n    out of range integral type conversion attempted");
}

TEST(ErrorValue, MultiLineCausesAreIndented) {
  Error one = Error(std::string("first line\nsecond line")).context("outer");
  EXPECT_EQ(one.long_form(), "outer\n\nCaused by:\n    first line\n    second line");

  // With numbering, a continuation line is indented by seven columns, four plus the width of "0:
  // ", so it lines up with the text above it. The single cause before has no number and needs only
  // four.
  Error two = Error("root").context(std::string("first line\nsecond line")).context("outer");
  EXPECT_EQ(two.long_form(),
            "outer\n\nCaused by:\n    0: first line\n       second line\n    1: root");
}

TEST(ErrorValue, SourceErrorsAreKeptWholeAndTheirCausesFollow) {
  auto io = std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied)));
  Error e = Error::from(Wrapped("Failed to write frame", io)).context("IPC channel failed");
  EXPECT_EQ(e.alternate_form(), fmt::format("IPC channel failed: Failed to write frame: {}",
                                            std::make_error_code(std::errc::permission_denied).message()));
  // Lookup by type reaches the wrapper as well as the system_error below it, even with a context
  // on top; a type that is not in the chain gives null.
  ASSERT_NE(e.find<Wrapped>(), nullptr);
  ASSERT_NE(e.find<std::system_error>(), nullptr);
  EXPECT_EQ(e.find<std::system_error>()->code(), std::errc::permission_denied);
  EXPECT_EQ(e.find<std::out_of_range>(), nullptr);

  // std::nested_exception chains are followed as well.
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      // Must run inside the handler, because throw_with_nested captures the exception being
      // handled, here "inner".
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    EXPECT_EQ(Error::from_current().alternate_form(), "outer: inner");
  }
}

TEST(ErrorValue, ConvertingAnErrorKeepsIt) {
  Error e = Error("base").context("ctx");
  // The exception_ptr already holds an Error, so its layers have to come back as they were, with
  // "ctx" neither lost nor repeated.
  Error again = Error::from(std::make_exception_ptr(e));
  EXPECT_EQ(again.alternate_form(), "ctx: base");
  // An Error kept as the source of another exception continues the chain without repeating.
  Error outer = Error::from(Wrapped("wrapper", std::make_exception_ptr(e)));
  EXPECT_EQ(outer.alternate_form(), "wrapper: ctx: base");
}

TEST(ErrorValue, WithContextWrapsOnlyFailures) {
  // Counts how often the message is built: still 0 after the successful call, 1 after the failing
  // one, so success never pays for the text.
  int made = 0;
  auto make = [&] {
    ++made;
    return std::string("Failed to read settings");
  };
  EXPECT_EQ(tavmir::with_context_lazy(make, [] { return 5; }), 5);
  EXPECT_EQ(made, 0);
  try {
    tavmir::with_context_lazy(make, []() -> int { throw std::runtime_error("disk full"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.alternate_form(), "Failed to read settings: disk full");
  }
  EXPECT_EQ(made, 1);
}

TEST(ErrorValue, CheckedCast) {
  EXPECT_EQ(tavmir::checked_cast<std::uint32_t>(std::int64_t{5}), 5u);
  // A plain cast would turn -1 into 4294967295, and 300 into 44 in the eight-bit case below; both
  // must throw instead.
  EXPECT_THROW(tavmir::checked_cast<std::uint32_t>(std::int64_t{-1}), tavmir::OutOfRangeConversion);
  EXPECT_THROW(tavmir::checked_cast<std::uint8_t>(300), tavmir::OutOfRangeConversion);
  EXPECT_EQ(Error::from(tavmir::OutOfRangeConversion()).text(),
            "out of range integral type conversion attempted");
}

TEST(ErrorValue, MovesBetweenThreads) {
  Error e = Error("deep").context("outer");
  std::string seen;
  // The thread owns its copy of the error, made before it starts. Only seen is shared, and join
  // orders its write before the read below.
  std::thread t([copy = e, &seen] { seen = copy.alternate_form(); });
  t.join();
  EXPECT_EQ(seen, "outer: deep");
}

}  // namespace error_test
