/*
 * Checks how a DeepFilterNet model archive is unpacked and how its config text is read. Archives
 * are built in memory with make_archive and passed as bytes to extract_models, whose graphs,
 * config, log lines and error texts are compared with tables of cases. The INI parser and the
 * number conversions behind the config are also tested directly, without an archive. Failures are
 * compared as text through error_of, which joins an error with its causes, so the wording of
 * messages is part of what these tests hold fixed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "archive_support.hpp"
#include "tavmir_audio_filter_noise_cancelling/deepfilternet/archive.hpp"
#include "tavmir_audio_filter_noise_cancelling/deepfilternet/model.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_log/capture.hpp"

namespace deepfilternet_archive_test {

namespace df = tavmir_audio_filter_noise_cancelling::deepfilternet;
using nc_test::as_bytes;
using nc_test::error_of;
using nc_test::Entry;
using nc_test::make_archive;


// Keeps the records' order and drops other targets, so the comparisons below also fail on an
// extra, missing or reordered message from the archive code.
std::vector<std::string> lines(tavmir_test_log::Capture& log, tavmir_log::Level level) {
  std::vector<std::string> out;
  for (const auto& l : log.records()) {
    if (l.target == df::LOG_TARGET && l.level == level) out.push_back(l.message);
  }
  return out;
}

// At 47 bytes it is longer than the 20-byte config bound that one failure case sets.
const std::string kConfig = "[df]\nsr = 48000\n[train]\nmodel = deepfilternet3\n";

TEST(ExtractModels, FindsTheFiveEntriesByTheirLastComponent) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::vector<std::string> warnings;
    std::vector<std::string> debug;
    // False where no entry is named exactly enc.onnx: extraction then still succeeds and leaves
    // the encoder graph empty.
    bool has_encoder = true;
  };
  // Matching goes by the last path component, so "./model/./df_dec.onnx" counts while "x_enc.onnx"
  // does not. Unmatched entries, folders included, only cause a warning, and the version text is
  // logged untrimmed, with its spaces and newline.
  const std::vector<Case> cases = {
      {"flat",
       {{"enc.onnx", "E"},
        {"erb_dec.onnx", "R"},
        {"df_dec.onnx", "D"},
        {"config.ini", kConfig},
        {"version.txt", " v3 \n"}},
       {},
       {"Loading model with id:  v3 \n"}},
      {"in a folder",
       {{"model/", "", true},
        {"model/enc.onnx", "E"},
        {"model/erb_dec.onnx", "R"},
        {"./model/./df_dec.onnx", "D"},
        {"model/config.ini", kConfig}},
       {"Found non-matching item in model tar file: model/"},
       {}},
      {"an extra entry and a near miss",
       {{"README.md", "read me"},
        {"x_enc.onnx", "X"},
        {"erb_dec.onnx", "R"},
        {"df_dec.onnx", "D"},
        {"config.ini", kConfig}},
       {"Found non-matching item in model tar file: README.md",
        "Found non-matching item in model tar file: x_enc.onnx"},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own capture, declared before the extraction so that its messages are
    // recorded.
    tavmir_test_log::Capture log;
    std::string archive = make_archive(c.entries);
    df::DeepFilterNetArchive a = df::extract_models(as_bytes(archive));
    EXPECT_EQ(a.enc_graph.size(), c.has_encoder ? 1u : 0u);
    EXPECT_EQ(a.erb_dec_graph, std::vector<std::byte>{std::byte{'R'}});
    EXPECT_EQ(a.df_dec_graph, std::vector<std::byte>{std::byte{'D'}});
    // An assertion rather than an expectation, because the next line dereferences the section.
    ASSERT_NE(a.config.section("df"), nullptr);
    EXPECT_EQ(a.config.section("df")->at("sr"), "48000");
    EXPECT_EQ(lines(log, tavmir_log::Level::Warn), c.warnings);
    EXPECT_EQ(lines(log, tavmir_log::Level::Debug), c.debug);
  }
}

TEST(ExtractModels, FailsWithItsContexts) {
  // Random bytes hardly compress, so the archive stays large and a cut at half its length falls
  // inside the encoder's data. The fixed seed makes each run build the same bytes.
  std::string noise(400000, ' ');
  std::mt19937 random(1);
  for (char& c : noise) c = static_cast<char>(random());
  const std::string good = make_archive({{"enc.onnx", noise}, {"config.ini", kConfig}});
  struct Case {
    std::string name;
    std::string archive;
    // Only the beginning of the error is compared, so a case may leave out whatever detail follows
    // its text.
    std::string error;
    // The cases that set it fill in the bound per entry, the bound for the total and the bound for
    // the config, in that order.
    df::ArchiveLimits limits = {};
  };
  // The size cases sit just past a bound where they can: 3000 bytes against 2999 for one entry,
  // and 3000 + 3000 against a total of 5999, where the second entry is the one named. In the
  // version case, 0xc3 opens a two-byte UTF-8 sequence that "(" cannot continue.
  const std::vector<Case> cases = {
      {"not gzip data", std::string(2000, 'x'), "Could not open model tar entry.: invalid gzip header"},
      {"a tar without gzip", make_archive({{"enc.onnx", "E"}}, false),
       "Could not open model tar entry.: invalid gzip header"},
      {"a line without a key", make_archive({{"config.ini", "[df]\n= 5\n"}}),
       "Could not load config from tar file.: Line 2: a value has no key"},
      {"a line that is nothing", make_archive({{"config.ini", "[df]\nsr 5\n"}}),
       "Could not load config from tar file.: Line 2: expected \"key = value\""},
      {"a config that is not UTF-8", make_archive({{"config.ini", "[df]\nsr = \xff\n"}}),
       "Could not load config from tar file.: stream did not contain valid UTF-8"},
      {"a version that is not UTF-8", make_archive({{"version.txt", "\xc3("}}),
       "Could not read version.txt: stream did not contain valid UTF-8"},
      {"an entry over its bound",
       make_archive({{"enc.onnx", std::string(3000, 'e')}}),
       "Model archive entry is too large: enc.onnx",
       {2999, 10000, 100}},
      {"entries over the total",
       make_archive({{"a/enc.onnx", std::string(3000, 'e')}, {"df_dec.onnx", std::string(3000, 'd')}}),
       "Model archive entry is too large: df_dec.onnx",
       {5000, 5999, 100}},
      {"a config over its bound",
       make_archive({{"config.ini", kConfig}}),
       "Model archive entry is too large: config.ini",
       {5000, 5999, 20}},
      {"a path that cannot be decoded", make_archive({{"bad\xff/enc.onnx", "E"}}),
       "A model archive entry has a path that cannot be decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = error_of([&] { df::extract_models(as_bytes(c.archive), c.limits); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
  // A damaged stream in the middle of a graph: the reader's own error, without a context.
  std::string truncated = good.substr(0, good.size() / 2);
  std::string error = error_of([&] { df::extract_models(as_bytes(truncated)); });
  EXPECT_EQ(error.find("Could not"), std::string::npos) << error;

  // Without this check the one above would also pass if the truncated archive were accepted, as
  // "no error" lacks "Could not" too.
  EXPECT_NE(error, "no error");
}

TEST(IniDocument, ReadsSectionsKeysQuotesAndEscapes) {
  // One text covers the syntax: both separators, comment lines, quotes that protect spaces and
  // semicolons, escapes in keys and values, and a section that is opened twice.
  auto doc = df::IniDocument::parse(
      "top = ignored\n"
      "# a comment\n"
      "  ; another\n"
      "[df]\n"
      "  sr   =   48000  \n"
      "hop_size: 480\n"
      "quoted = \"a = b ; c\"\n"
      "single = ' x '\n"
      "escaped = a\\;b\\x0041\\n\n"
      "with\\=equals = 1\n"
      "[df]\n"
      "sr = 16000\n"
      "[empty]\n");
  const auto* s = doc.section("df");
  ASSERT_NE(s, nullptr);
  // The second [df] adds to the first instead of replacing it: its sr wins, while hop_size from
  // the first is still there.
  EXPECT_EQ(s->at("sr"), "16000");
  EXPECT_EQ(s->at("hop_size"), "480");
  EXPECT_EQ(s->at("quoted"), "a = b ; c");
  EXPECT_EQ(s->at("single"), " x ");
  EXPECT_EQ(s->at("escaped"), "a;bA\n");
  EXPECT_EQ(s->at("with=equals"), "1");
  // A key ahead of any section header is dropped and does not leak into the section that follows.
  EXPECT_FALSE(s->contains("top"));
  // A section without keys still exists, unlike an unknown name; names are case-sensitive, so "DF"
  // is not found.
  EXPECT_NE(doc.section("empty"), nullptr);
  EXPECT_EQ(doc.section("DF"), nullptr);

  EXPECT_EQ(error_of([] { df::IniDocument::parse("[df\n"); }), "Line 1: a section name is not closed by \"]\"");
  EXPECT_EQ(error_of([] { df::IniDocument::parse("[a]\nk = \"open\n"); }), "Line 2: a quoted value is not closed");
}

TEST(ConfigValues, ConvertWithTheirMessages) {
  struct IntCase {
    std::string text;
    std::string result;
  };
  // The long numbers straddle the 64-bit limit: 2^64 - 1 converts and 2^64 overflows. Outer spaces
  // are accepted, inner ones are not, and a lone "+" counts as a bad digit rather than as empty.
  const IntCase ints[] = {{"+32", "32"},
                          {" 7 ", "7"},
                          {"18446744073709551615", "18446744073709551615"},
                          {"-32", "invalid digit found in string"},
                          {"32.0", "invalid digit found in string"},
                          {"+", "invalid digit found in string"},
                          {"3 2", "invalid digit found in string"},
                          {"", "cannot parse integer from empty string"},
                          {"18446744073709551616", "number too large to fit in target type"}};
  for (const IntCase& c : ints) {
    std::string result;
    // Value and error text land in the same string, so one table covers both outcomes.
    try {
      result = std::to_string(df::parse_unsigned(c.text));
    } catch (const tavmir::Error& e) {
      result = e.text();
    }
    EXPECT_EQ(result, c.result) << c.text;
  }

  EXPECT_FLOAT_EQ(df::parse_float("0.98"), 0.98f);
  EXPECT_FLOAT_EQ(df::parse_float("+1.5"), 1.5f);
  EXPECT_FLOAT_EQ(df::parse_float("-2.5e-3"), -0.0025f);
  EXPECT_FLOAT_EQ(df::parse_float(".5"), 0.5f);
  // A value beyond the float range becomes infinity instead of an error, unlike the integer
  // overflow above.
  EXPECT_EQ(df::parse_float("1e60"), INFINITY);
  EXPECT_EQ(df::parse_float("-inf"), -INFINITY);
  EXPECT_EQ(df::parse_float("Infinity"), INFINITY);
  // NaN compares unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(df::parse_float("NaN")));
  EXPECT_EQ(error_of([] { df::parse_float(""); }), "cannot parse float from empty string");
  // Each of these begins or looks like a number, apart from "abc", yet the whole text must
  // convert: an exponent without digits, a hex prefix or a second point makes it fail.
  for (const char* bad : {"abc", "1e", "0x10", "1.2.3", "--1", "."}) {
    EXPECT_EQ(error_of([&] { df::parse_float(bad); }), "invalid float literal") << bad;
  }
}

}  // namespace deepfilternet_archive_test
