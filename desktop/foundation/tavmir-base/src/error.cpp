/*
 * Builds immutable error values whose layers form a chain: a plain message, a kept foreign
 * exception, or a context text over either. Records are shared as pointers to const, so adding
 * context makes a new outer record and leaves the old one untouched. Readers flatten the chain
 * into links, outermost first, and the causes, the one-line form, the long form and the exception
 * visit all come from that list. If the environment asks for it, a stack trace is captured where a
 * chain starts, and context layers over an Error find it through the inner records.
 */
#include "tavmir_base/error.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace tavmir {
namespace detail {

enum class Kind { Message, Source, Context };
// Inherited means that a record further in decides about the trace, so trace_of has to follow
// inner to find it.
enum class TraceState { Captured, Disabled, Inherited };

// The kind decides which fields count: a Message has only its text, a Source has the kept
// exception and a copy of its text, and a Context has its own text and at most one of inner and
// source.
struct ErrorRecord {
  Kind kind = Kind::Message;
  std::string owned;
  std::string_view static_text;
  bool is_static = false;
  // Source: the kept error. Context: the inner cause when it is not an Error.
  std::exception_ptr source;
  // Context over another error value.
  std::shared_ptr<const ErrorRecord> inner;
  TraceState trace_state = TraceState::Disabled;
  std::string trace;

  // An owned text is viewed in place, so the view must not outlive the record.
  std::string_view own_text() const { return is_static ? static_text : std::string_view(owned); }
};

}  // namespace detail

namespace {

using detail::ErrorRecord;
using detail::Kind;
using detail::TraceState;

bool capture_enabled() {
  // Read once per process, so changing the variable later has no effect. Unset, empty and exactly
  // "0" turn capture off; any other value, even "false", turns it on.
  static const bool enabled = [] {
    const char* v = std::getenv("TAVMIR_BACKTRACE");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
  }();
  return enabled;
}

void capture(ErrorRecord& r) {
  if (!capture_enabled()) {
    r.trace_state = TraceState::Disabled;
    return;
  }
  // Frames beyond the 64 innermost are cut off.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The symbols come as one malloc block, so a single free releases them all. On failure the
  // pointer is null: frames print as "<unknown>" and the free does nothing.
  char** symbols = ::backtrace_symbols(frames, n);
  std::string text = "stack backtrace:";
  for (int i = 0; i < n; ++i) {
    text += fmt::format("\n{:>4}: {}", i, symbols != nullptr ? symbols[i] : "<unknown>");
  }
  std::free(symbols);
  r.trace = std::move(text);
  r.trace_state = TraceState::Captured;
}

std::string text_of(const std::exception_ptr& e);

struct Link {
  std::string text;
  const std::exception* exception = nullptr;  // the kept exception this text comes from
};

void walk_record(const ErrorRecord& r, std::vector<Link>& out);

// The type behind an exception_ptr can only be seen by rethrowing it, so each level is thrown and
// caught here. Depth counts from 0, which ends the walk after 257 nested exceptions, even if a
// source refers back to itself. A null pointer adds no link.
void walk_exception(const std::exception_ptr& e, std::vector<Link>& out, int depth = 0) {
  if (!e || depth > 256) return;
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    // An Error reached through a kept source continues the chain with its own layers.
    out.push_back({std::string(err.text()), &err});
    for (auto& c : err.causes()) out.push_back({std::move(c), nullptr});
  } catch (const std::exception& ex) {
    out.push_back({ex.what(), &ex});
    std::exception_ptr next;
    // HasSource is asked first: a type that is also a nested_exception follows source() alone,
    // even when that returns null.
    if (auto* hs = dynamic_cast<const HasSource*>(&ex)) {
      next = hs->source();
    } else if (auto* ne = dynamic_cast<const std::nested_exception*>(&ex)) {
      next = ne->nested_ptr();
    }
    walk_exception(next, out, depth + 1);
  } catch (...) {
    // Something that is no std::exception has neither a text nor a cause to ask for, so the chain
    // ends here.
    out.push_back({"unknown error", nullptr});
  }
}

// Appends the record's links from the outside in. A context "load settings" over an exception
// saying "bad key" gives the two links "load settings" and "bad key".
void walk_record(const ErrorRecord& r, std::vector<Link>& out) {
  switch (r.kind) {
    case Kind::Message:
      out.push_back({std::string(r.own_text()), nullptr});
      break;
    case Kind::Source:
      walk_exception(r.source, out);
      break;
    case Kind::Context:
      out.push_back({std::string(r.own_text()), nullptr});
      if (r.inner) {
        walk_record(*r.inner, out);
      } else {
        // The source may be null here, and then the context text is the last link.
        walk_exception(r.source, out);
      }
      break;
  }
}

// Only the outermost text is used; a null pointer gives an empty string.
std::string text_of(const std::exception_ptr& e) {
  std::vector<Link> links;
  walk_exception(e, links);
  return links.empty() ? std::string() : links.front().text;
}

// Goes inward through Inherited records to the one that decided about capturing. The pointer
// returned leads into that record, so it holds only while the chain is alive.
const std::string* trace_of(const ErrorRecord& r) {
  switch (r.trace_state) {
    case TraceState::Captured:
      return &r.trace;
    case TraceState::Inherited:
      return r.inner ? trace_of(*r.inner) : nullptr;
    case TraceState::Disabled:
      return nullptr;
  }
  return nullptr;
}

// The first line gets no indent because the caller has already written its prefix. With indent 4,
// "a\nb" becomes "a", a newline, four spaces and "b".
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent, ' ');
    start = nl + 1;
  }
}

std::vector<Link> links_of(const std::shared_ptr<const ErrorRecord>& r) {
  std::vector<Link> links;
  walk_record(*r, links);
  return links;
}

// A context layer's record: a literal is kept by reference, any other text is owned.
std::shared_ptr<ErrorRecord> context_record(std::string_view static_text, std::string owned) {
  auto r = std::make_shared<ErrorRecord>();
  r->kind = Kind::Context;
  // A null data pointer, as in a default string_view, means that no literal was given. An empty
  // literal still has an address and counts as static.
  if (static_text.data() != nullptr) {
    r->static_text = static_text;
    r->is_static = true;
  } else {
    r->owned = std::move(owned);
  }
  return r;
}

}  // namespace

// The text is kept by view, not copied, so it must live as long as any Error sharing the record,
// and it must end in NUL for what().
Error::Error(StaticTag, std::string_view text) {
  auto r = std::make_shared<ErrorRecord>();
  r->kind = Kind::Message;
  r->static_text = text;
  r->is_static = true;
  capture(*r);
  record_ = std::move(r);
}

Error::Error(std::string text) {
  auto r = std::make_shared<ErrorRecord>();
  r->kind = Kind::Message;
  r->owned = std::move(text);
  capture(*r);
  record_ = std::move(r);
}

Error Error::from(std::exception_ptr source) {
  if (!source) return Error(StaticTag{}, "unknown error");
  try {
    std::rethrow_exception(source);
  } catch (const Error& e) {
    // An Error is handed back as it is, so converting it again adds no layer and keeps its first
    // trace.
    return e;
  } catch (...) {
  }
  auto r = std::make_shared<ErrorRecord>();
  r->kind = Kind::Source;
  r->source = std::move(source);
  // Copied so that what() has storage of its own. It must read r->source, since the parameter was
  // moved from just above.
  r->owned = text_of(r->source);
  capture(*r);
  return Error(std::shared_ptr<const ErrorRecord>(std::move(r)));
}

Error Error::context_impl(std::string_view static_text, std::string owned) const {
  auto r = context_record(static_text, std::move(owned));
  r->inner = record_;
  // No new capture: the trace of the innermost record is the one nearest to the failure.
  r->trace_state = TraceState::Inherited;
  return Error(std::shared_ptr<const ErrorRecord>(std::move(r)));
}

Error Error::context_over_impl(std::exception_ptr inner, std::string_view static_text,
                               std::string owned) {
  if (inner) {
    try {
      std::rethrow_exception(inner);
    } catch (const Error& e) {
      // An Error underneath is joined by its record, which keeps its layers and trace. Anything
      // else falls through, with owned not yet moved, and is kept as a source with a trace
      // captured here.
      return e.context_impl(static_text, std::move(owned));
    } catch (...) {
    }
  }
  auto r = context_record(static_text, std::move(owned));
  r->source = std::move(inner);
  capture(*r);
  return Error(std::shared_ptr<const ErrorRecord>(std::move(r)));
}

Error Error::context_over(std::exception_ptr inner, std::string text) {
  // The empty view has a null data pointer, which makes context_record take the owned text.
  return context_over_impl(std::move(inner), {}, std::move(text));
}

const char* Error::what() const noexcept {
  // For a source error the text was taken once at construction; the others keep it.
  auto t = text();
  // Static texts are literals and owned texts are std::strings: both are NUL-terminated.
  return t.data();
}

std::string_view Error::text() const noexcept {
  const ErrorRecord& r = *record_;
  return r.own_text();
}

bool Error::text_is_static() const noexcept { return record_->is_static; }

std::vector<std::string> Error::causes() const {
  auto links = links_of(record_);
  std::vector<std::string> out;
  // Link 0 is this error's own text, so the causes start at 1.
  for (std::size_t i = 1; i < links.size(); ++i) out.push_back(std::move(links[i].text));
  return out;
}

std::string Error::alternate_form() const {
  auto links = links_of(record_);
  std::string out;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i > 0) out += ": ";
    out += links[i].text;
  }
  return out;
}

std::string Error::long_form() const {
  auto links = links_of(record_);
  std::string out = links.empty() ? std::string() : links.front().text;
  if (links.size() > 1) {
    out += "\n\nCaused by:";
    // A single cause is only indented; two or more are numbered from 0.
    bool numbered = links.size() > 2;
    for (std::size_t i = 1; i < links.size(); ++i) {
      out += '\n';
      if (numbered) {
        // Five columns for the number plus ": " make 7, the indent given to the continuation lines
        // below.
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, links[i].text, 7);
      } else {
        out += "    ";
        append_indented(out, links[i].text, 4);
      }
    }
  }
  if (const std::string* trace = trace_of(*record_)) {
    out += "\n\n";
    std::string_view t = *trace;
    constexpr std::string_view heading = "stack backtrace:";
    // The captured text already starts with this heading, so only its first letter is changed to a
    // capital. A trace without it gets a heading line of its own.
    if (t.substr(0, heading.size()) == heading) {
      out += 'S';
      out.append(t.substr(1));
    } else {
      out += "Stack backtrace:\n";
      out.append(t);
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t' ||
                            out.back() == '\r')) {
      out.pop_back();
    }
  }
  return out;
}

std::optional<std::string> Error::stack_trace() const {
  if (const std::string* t = trace_of(*record_)) return *t;
  return std::nullopt;
}

// Calls fn for this error first, then for the kept exceptions from the outside in. Links made from
// plain texts carry no exception and are passed over.
void Error::visit_exceptions_impl(void (*fn)(void*, const std::exception&), void* ctx) const {
  fn(ctx, *this);
  std::vector<Link> links;
  walk_record(*record_, links);
  for (const auto& l : links) {
    if (l.exception != nullptr) fn(ctx, *l.exception);
  }
}

std::string describe(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return std::string(err->text());
  return e.what();
}

std::string describe(std::exception_ptr e) { return text_of(e); }

// A null pointer reads "unknown error" here, because from() replaces it, while describe() gives an
// empty string.
std::string describe_long(std::exception_ptr e) { return Error::from(std::move(e)).long_form(); }

}  // namespace tavmir
