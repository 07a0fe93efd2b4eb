// Filter graphs: their filters, the text between two named ends, the buffer source and sink.


#include <cstdint>
extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "effempeg/effempeg.hpp"
#include "tavmir_base/fatal.hpp"

namespace effempeg::filter {

// Returns null for a filter that libavfilter was built without; Graph::add turns that into
// FilterNotFound.
const AVFilter* find(const std::string& name) { return avfilter_get_by_name(name.c_str()); }

Graph::Graph() : graph_(avfilter_graph_alloc()) {
  if (graph_ == nullptr) tavmir::fatal("out of memory");
}
Graph::Graph(Graph&& other) noexcept : graph_(std::exchange(other.graph_, nullptr)) {}
Graph& Graph::operator=(Graph&& other) noexcept {
  if (this != &other) {
    avfilter_graph_free(&graph_);
    graph_ = std::exchange(other.graph_, nullptr);
  }
  return *this;
}
Graph::~Graph() { avfilter_graph_free(&graph_); }

// The graph owns the returned context and frees it with itself, so callers keep it no longer than
// the graph.
AVFilterContext* Graph::add(const AVFilter* filter, const std::string& name, const std::string& args) {
  if (filter == nullptr) throw EffempegError::of(EffempegError::Kind::FilterNotFound);
  AVFilterContext* context = nullptr;
  check(avfilter_graph_create_filter(&context, filter, name.c_str(), args.c_str(), nullptr, graph_));
  return context;
}

// Searches by the instance name given to add, not by the filter's type; null when there is none.
AVFilterContext* Graph::get(const std::string& name) const { return avfilter_graph_get_filter(graph_, name.c_str()); }

// The parser keeps pointing at this Graph object, so the graph must not move or end before the
// parser is done.
Parser Graph::output(const std::string& name, int pad) {
  Parser parser(*this);
  parser.output(name, pad);
  return parser;
}

// Negotiates formats and checks the links. Call it after parsing and sink settings, and before any
// frame is sent.
void Graph::validate() { check(avfilter_graph_config(graph_, nullptr)); }

Parser::Parser(Parser&& other) noexcept
    : graph_(other.graph_), inputs_(std::exchange(other.inputs_, nullptr)),
      outputs_(std::exchange(other.outputs_, nullptr)) {}

// Frees ends that were added but not parsed; after parse both lists are null.
Parser::~Parser() {
  avfilter_inout_free(&inputs_);
  avfilter_inout_free(&outputs_);
}

AVFilterInOut* Parser::entry(const std::string& name, int pad) {
  AVFilterContext* context = graph_->get(name);
  // Thrown before the entry is allocated, so nothing is left to free.
  if (context == nullptr) throw EffempegError::of(EffempegError::Kind::InvalidData);
  AVFilterInOut* entry = avfilter_inout_alloc();
  if (entry == nullptr) tavmir::fatal("out of memory");
  // avfilter_inout_free releases the name with FFmpeg's allocator, so it needs a copy made by that
  // allocator.
  entry->name = av_strdup(name.c_str());
  entry->filter_ctx = context;
  entry->pad_idx = pad;
  entry->next = nullptr;
  return entry;
}

namespace {
void append(AVFilterInOut*& head, AVFilterInOut* entry) {
  // Keeps the ends in call order. Walking the link slots rather than the nodes lets an empty list
  // work like any other.
  AVFilterInOut** slot = &head;
  while (*slot != nullptr) slot = &(*slot)->next;
  *slot = entry;
}
}  // namespace

// Offers an output pad of an existing filter to the text: output("in", 0) feeds whatever reads the
// label [in].
Parser& Parser::output(const std::string& name, int pad) {
  append(outputs_, entry(name, pad));
  return *this;
}

// The opposite end: input("out", 0) receives what the text labels [out].
Parser& Parser::input(const std::string& name, int pad) {
  append(inputs_, entry(name, pad));
  return *this;
}

void Parser::parse(const std::string& text) {
  // FFmpeg uses up the lists and writes back the ends it left open. They are freed before the
  // check, so a throw leaks nothing.
  const int result = avfilter_graph_parse_ptr(graph_->get(), text.c_str(), &inputs_, &outputs_, nullptr);
  avfilter_inout_free(&inputs_);
  avfilter_inout_free(&outputs_);
  check(result);
}

// On success the graph takes over the frame's buffers and leaves the frame empty.
void source_add(AVFilterContext* source, Frame& frame) { check(av_buffersrc_add_frame(source, frame.get())); }
// A null frame marks the end of the stream; the sink then delivers the rest.
void source_flush(AVFilterContext* source) { check(av_buffersrc_add_frame(source, nullptr)); }
// Throws Again when the graph needs more input and Eof after the last frame.
void sink_frame(AVFilterContext* sink, Frame& frame) { check(av_buffersink_get_frame(sink, frame.get())); }
// Makes the sink deliver frames of exactly this many samples, the last one possibly shorter, as
// encoders with a fixed frame size need.
void sink_set_frame_size(AVFilterContext* sink, unsigned samples) { av_buffersink_set_frame_size(sink, samples); }

// The option is a list of formats passed as raw bytes; here it holds one int. Set it before
// validate(), which settles the formats.
void sink_set_sample_format(AVFilterContext* sink, int format) {
  (void)av_opt_set_bin(sink, "sample_fmts", reinterpret_cast<const std::uint8_t*>(&format), sizeof(format),
                       AV_OPT_SEARCH_CHILDREN);
}

void sink_set_sample_rate(AVFilterContext* sink, int rate) {
  (void)av_opt_set_bin(sink, "sample_rates", reinterpret_cast<const std::uint8_t*>(&rate), sizeof(rate),
                       AV_OPT_SEARCH_CHILDREN);
}

// FFmpeg 5.1 takes the sink's layouts as text.
void sink_set_channel_layout(AVFilterContext* sink, const ChannelLayout& layout) {
  (void)av_opt_set(sink, "ch_layouts", layout.description().c_str(), AV_OPT_SEARCH_CHILDREN);
}

}  // namespace effempeg::filter
