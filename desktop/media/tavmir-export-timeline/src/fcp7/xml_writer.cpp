/*
 * Renders XML events as text and passes each to the sink as soon as it is made. The event methods
 * build their bytes in the shared scratch_, which each clears first, while depth_ and
 * line_break_due_ carry the layout from one event to the next. Text clears the line break flag,
 * which keeps a leaf's end tag on the line of its text. Callers must pair start and end
 * themselves, as names are not matched.
 */
#include "fcp7/xml_writer.hpp"

#include <string>

#include "tavmir_base/utf8.hpp"

namespace tavmir_export_timeline::fcp7 {

namespace {

constexpr std::size_t kIndent = 2;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Expects valid UTF-8; append_escaped repairs other input first.
void append_valid(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\t':
      case '\n':
      case '\r':
        out += c;
        continue;
      default:
        break;
    }
    // Tab, line feed and carriage return were handled above, so only forbidden controls match;
    // bytes of multibyte characters are 0x80 or more.
    if (u < 0x20) {
      out += kReplacement;
    } else if (u == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      // U+FFFE and U+FFFF
      out += kReplacement;
      // Steps over the other two bytes of the character, so one U+FFFD replaces all three.
      i += 2;
    } else {
      out += c;
    }
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  if (tavmir::utf8::is_valid(text)) {
    append_valid(out, text);
  } else {
    append_valid(out, tavmir::utf8::to_lossy(text));
  }
}

void XmlWriter::begin_line() {
  // No break is due before the first event, so the document does not open with an empty line.
  if (!line_break_due_) return;
  scratch_ += '\n';
  scratch_.append(depth_, ' ');
}

void XmlWriter::start(std::string_view name, std::initializer_list<Attribute> attributes) {
  scratch_.clear();
  begin_line();
  scratch_ += '<';
  scratch_ += name;
  for (const auto& [key, value] : attributes) {
    scratch_ += ' ';
    scratch_ += key;
    scratch_ += "=\"";
    append_escaped(scratch_, value);
    scratch_ += '"';
  }
  scratch_ += '>';
  sink_.write(scratch_);
  depth_ += kIndent;
  line_break_due_ = true;
}

void XmlWriter::end(std::string_view name) {
  scratch_.clear();
  // Lowered before the line begins, so the end tag lines up with its start tag. Held at 0 because
  // the unsigned depth_ would wrap.
  depth_ = depth_ >= kIndent ? depth_ - kIndent : 0;
  begin_line();
  scratch_ += "</";
  scratch_ += name;
  scratch_ += '>';
  sink_.write(scratch_);
  line_break_due_ = true;
}

void XmlWriter::text(std::string_view text) {
  scratch_.clear();
  append_escaped(scratch_, text);
  sink_.write(scratch_);
  // Empty text counts too: an empty name still gives both tags on one line.
  line_break_due_ = false;
}

void XmlWriter::declaration() {
  scratch_.clear();
  begin_line();
  scratch_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  sink_.write(scratch_);
  line_break_due_ = true;
}

void XmlWriter::doctype(std::string_view content) {
  scratch_.clear();
  begin_line();
  scratch_ += "<!DOCTYPE ";
  scratch_ += content;
  scratch_ += '>';
  sink_.write(scratch_);
  line_break_due_ = true;
}

void write_text_element(XmlWriter& writer, std::string_view name, std::string_view text) {
  writer.start(name);
  writer.text(text);
  writer.end(name);
}

void write_u32_element(XmlWriter& writer, std::string_view name, std::uint32_t value) {
  write_text_element(writer, name, std::to_string(value));
}

void write_bool_element(XmlWriter& writer, std::string_view name, bool value) {
  write_text_element(writer, name, value ? "TRUE" : "FALSE");
}

}  // namespace tavmir_export_timeline::fcp7
