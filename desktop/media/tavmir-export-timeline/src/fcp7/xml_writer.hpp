#pragma once

// The text layer of the FCP7 document: an XML writer that indents by two spaces, the three
// kinds of leaf element, and escaping. Every event goes to the sink at once; the first
// failed write ends the operation with its error.
//
// Layout: an element of text stands on one line; an element of elements has its start tag,
// each child two spaces deeper, and its end tag on lines of their own. Nothing follows the
// last end tag, not even a line feed.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tavmir_export_timeline::fcp7 {

class Sink {
 public:
  virtual ~Sink() = default;
  // Throws tavmir::Error when the bytes cannot be written.
  virtual void write(std::string_view bytes) = 0;
};

class StringSink final : public Sink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

using Attribute = std::pair<std::string_view, std::string_view>;

class XmlWriter {
 public:
  explicit XmlWriter(Sink& sink) : sink_(sink) {}

  void start(std::string_view name, std::initializer_list<Attribute> attributes = {});
  void end(std::string_view name);
  void text(std::string_view text);
  // <?xml version="1.0" encoding="UTF-8"?>
  void declaration();
  // <!DOCTYPE content>
  void doctype(std::string_view content);

 private:
  void begin_line();

  Sink& sink_;
  std::string scratch_;
  std::size_t depth_ = 0;
  bool line_break_due_ = false;
};

// Text and attribute values: &, <, >, ' and " as entities; characters that XML 1.0 forbids
// (controls but tab, line feed and carriage return; U+FFFE, U+FFFF) and bytes that are not
// UTF-8 as U+FFFD, so that the document stays well-formed; everything else unchanged.
void append_escaped(std::string& out, std::string_view text);

void write_text_element(XmlWriter& writer, std::string_view name, std::string_view text);
void write_u32_element(XmlWriter& writer, std::string_view name, std::uint32_t value);
// "TRUE" or "FALSE".
void write_bool_element(XmlWriter& writer, std::string_view name, bool value);

}  // namespace tavmir_export_timeline::fcp7
