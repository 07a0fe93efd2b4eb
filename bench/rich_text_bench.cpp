// Reading and writing a long scene script (a thousand blocks, about 200 KB of JSON, as a
// script update carries it) on every path, against nlohmann::json's own parse and dump of
// the same text in the same run.
//
//   ./build/bench/tavmir-bench --benchmark_filter=Script

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tavmir_rich_text/rich_text.hpp"
#include "tavmir_serde/json.hpp"

namespace {

namespace rt = tavmir_rich_text;
using namespace tavmir_serde;

// Bold and italic stay unset unless passed, and unset is distinct from false, so the script mixes
// runs without marks and runs with explicit ones.
rt::TextNode run(std::string text, std::optional<bool> bold = std::nullopt, std::optional<bool> italic = std::nullopt) {
  rt::TextNode n;
  n.text = std::move(text);
  n.bold = bold;
  n.italic = italic;
  return n;
}

// Every other sentence has a bold run.
std::vector<rt::InlineNode> sentence(int i) {
  std::vector<rt::InlineNode> runs{rt::InlineNode::Text{run("Scene " + std::to_string(i) + ": the takes and \u2014 ")}};
  if (i % 2 == 0) runs.push_back(rt::InlineNode::Text{run("the clips", true, false)});
  return runs;
}

// Each pass appends exactly one block, so i runs from 0 to 999. Every ten passes give one heading,
// one list, one quote, one code block and six paragraphs: 600 paragraphs and 100 of each other
// kind. Nothing is random, so each call builds the same script.
rt::RichText make_script() {
  rt::RichText doc;
  doc.selection = rt::Selection{1200, 1200};
  for (int i = 0; doc.content.size() < 1000; ++i) {
    switch (i % 10) {
      case 0:
        doc.content.push_back(rt::BlockNode::Heading{rt::HeadingNode{2, sentence(i)}});
        break;
      case 4: {
        rt::BulletListNode list;
        // k restarts for each list, so all lists are equal: "Scene 0" with the bold run, "Scene 1"
        // without it.
        for (int k = 0; k < 2; ++k) list.content.push_back(rt::ListItemNode{{rt::BlockNode::Paragraph{rt::ParagraphNode{sentence(k)}}}});
        doc.content.push_back(rt::BlockNode::BulletList{std::move(list)});
        break;
      }
      case 7:
        // i ends in 7 here and is odd, so a quote has no bold run; a heading's i ends in 0 and it
        // has one.
        doc.content.push_back(rt::BlockNode::Quote{rt::QuoteNode{{rt::BlockNode::Paragraph{rt::ParagraphNode{sentence(i)}}}}});
        break;
      case 9:
        doc.content.push_back(rt::BlockNode::CodeBlock{rt::CodeBlockNode{{run("ffmpeg -i take.mp4 -t 10 clip.mp4")}}});
        break;
      default:
        doc.content.push_back(rt::BlockNode::Paragraph{rt::ParagraphNode{sentence(i)}});
        break;
    }
  }
  return doc;
}

// Built on the first call and kept, so the benchmarks share one set of bytes.
const std::string& script_text() {
  static const std::string text = to_text(make_script());
  return text;
}

// Called after the timed loop, when iterations() is final. Writers are also rated by the size of
// script_text(), which keeps the rates comparable across paths.
void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(script_text().size()));
  state.counters["doc_bytes"] = static_cast<double>(script_text().size());
}

void Script_ReadText(benchmark::State& state) {
  for (auto _ : state) {
    rt::RichText doc = json_reader::from_str<rt::RichText>(script_text());
    benchmark::DoNotOptimize(doc);
  }
  report(state);
}

void Script_ReadBuffered(benchmark::State& state) {
  for (auto _ : state) {
    // Two stages: the text becomes a buffered tree, then the tree becomes the model.
    rt::RichText doc = from_content<rt::RichText>(json_reader::parse_content(script_text()));
    benchmark::DoNotOptimize(doc);
  }
  report(state);
}

void Script_ReadValue(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json v;
    json_reader::parse_value(script_text(), v);
    // v is given up to the reader, so it has to be parsed anew in each iteration.
    rt::RichText doc = from_value<rt::RichText>(std::move(v));
    benchmark::DoNotOptimize(doc);
  }
  report(state);
}

void Script_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    // Stops at the generic tree; no RichText is built from it.
    nlohmann::json j = nlohmann::json::parse(script_text());
    benchmark::DoNotOptimize(j);
  }
  report(state);
}

void Script_WriteText(benchmark::State& state) {
  // Built before the loop so that only the writing is timed.
  const rt::RichText doc = make_script();
  for (auto _ : state) {
    std::string text = to_text(doc);
    benchmark::DoNotOptimize(text);
  }
  report(state);
}

void Script_WriteValue(benchmark::State& state) {
  const rt::RichText doc = make_script();
  for (auto _ : state) {
    nlohmann::json j;
    // The result is a JSON tree, not text, so no formatting cost is included.
    to_value(doc, j);
    benchmark::DoNotOptimize(j);
  }
  report(state);
}

void Script_NlohmannDump(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(script_text());
  for (auto _ : state) {
    std::string text = j.dump();
    benchmark::DoNotOptimize(text);
  }
  report(state);
}

BENCHMARK(Script_ReadText)->Unit(benchmark::kMicrosecond);
BENCHMARK(Script_ReadBuffered)->Unit(benchmark::kMicrosecond);
BENCHMARK(Script_ReadValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(Script_NlohmannParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(Script_WriteText)->Unit(benchmark::kMicrosecond);
BENCHMARK(Script_WriteValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(Script_NlohmannDump)->Unit(benchmark::kMicrosecond);

}  // namespace
