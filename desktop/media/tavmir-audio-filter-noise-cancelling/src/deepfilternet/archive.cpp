// The model archive read from memory, its configuration file, and the conversions of
// configuration values.

#include "tavmir_audio_filter_noise_cancelling/deepfilternet/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_audio_filter_noise_cancelling::deepfilternet {

namespace {

// Turns a gzip-compressed tar held in memory into three graph byte buffers and a parsed INI
// document. extract_models walks the entries in stream order, picks each one by the last component
// of its path and holds it to a per-entry limit and a running total. The configuration text goes
// on to IniDocument::parse, which trims, splits and unescapes it line by line. Values stay strings
// in the document; parse_unsigned and parse_float convert them when the model is built. Malformed
// input ends in a thrown tavmir::Error.
std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  auto begin = s.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(space);
  return s.substr(begin, end - begin + 1);
}

// Encodes one code point of at most 0xFFFF, which is all that four hex digits can name, so there
// is no four-byte form. The caller has already refused surrogates. For example 0x20AC takes the
// last branch and gives the bytes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text with its escapes replaced; nullopt for a \x escape without four hex digits or
// one that names a surrogate.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case '0':
        out += '\0';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 'x': {
        // i stands on the x here, so the four digits are at i + 1 to i + 4 and the last of them
        // must still lie inside the text.
        if (i + 4 >= s.size()) return std::nullopt;
        std::uint32_t cp = 0;
        auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 5, cp, 16);
        // The end check refuses a run of fewer than four hex digits, such as \x12g4, where the
        // conversion succeeds but stops early.
        if (ec != std::errc() || end != s.data() + i + 5 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        append_utf8(out, cp);
        i += 4;
        break;
      }
      default:
        // \\ \" \' \; \# \= \: stand for the character itself, as does any other.
        out += c;
        break;
    }
  }
  return out;
}

// Where the first separator ("=" or ":") not escaped by a backslash is.
std::size_t find_separator(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      // Steps over the escaped character so that it cannot count as a separator: in a\=b = c the
      // result is 5, the second equals sign, and the key later unescapes to a=b.
      ++i;
    } else if (line[i] == '=' || line[i] == ':') {
      return i;
    }
  }
  return std::string_view::npos;
}

[[noreturn]] void ini_error(std::size_t line, const std::string& what) {
  throw tavmir::Error::format("Line {}: {}", line, what);
}

}  // namespace

// Reads one line at a time; a key belongs to the last section header above it. A header that
// occurs twice continues the same section, and a key that occurs twice in a section keeps its last
// value. Keys ahead of the first header are checked like the others but go to a local map that is
// dropped on return, so section() cannot find them.
IniDocument IniDocument::parse(std::string_view text) {
  IniDocument doc;
  Section* current = nullptr;
  Section general;
  std::size_t number = 0;
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view raw = text.substr(0, newline);
    // The last line may lack a newline. It needs its own case because npos + 1 wraps to 0, which
    // would hand back the whole text again and loop forever.
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    ++number;
    std::string_view line = trim(raw);
    // Comments are recognised only at the start of a line; a semicolon or hash after a value stays
    // part of the value.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // This also refuses a lone "[", so the line has at least two characters when its brackets
      // are cut off below.
      if (line.back() != ']') ini_error(number, "a section name is not closed by \"]\"");
      auto name = unescape(trim(line.substr(1, line.size() - 2)));
      if (!name) ini_error(number, "bad escape sequence");
      // Set again at every insertion into sections_, so the pointer is not used across a later
      // change of the container.
      current = &doc.sections_[*name];
      continue;
    }
    std::size_t sep = find_separator(line);
    if (sep == std::string_view::npos) ini_error(number, "expected \"key = value\"");
    // The separator is searched before unescaping; the other way round, an escaped one would split
    // the key.
    auto key = unescape(trim(line.substr(0, sep)));
    if (!key) ini_error(number, "bad escape sequence");
    if (key->empty()) ini_error(number, "a value has no key");
    std::string_view value = trim(line.substr(sep + 1));
    std::optional<std::string> parsed;
    // Quotes keep the spaces inside them, which trimming would otherwise remove. The size check is
    // for a value that is a single quote character, where front and back are the same one.
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      if (value.size() < 2 || value.back() != value.front()) ini_error(number, "a quoted value is not closed");
      parsed = unescape(value.substr(1, value.size() - 2));
    } else {
      parsed = unescape(value);
    }
    if (!parsed) ini_error(number, "bad escape sequence");
    (current != nullptr ? *current : general)[*key] = std::move(*parsed);
  }
  return doc;
}

// The pointer refers into this document and is null when there is no such section, which differs
// from a section that is there but has no keys.
const IniDocument::Section* IniDocument::section(std::string_view name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

// Accepts decimal digits with surrounding white space and one leading plus sign. A minus sign
// counts as an invalid digit, so "-1" throws.
std::uint64_t parse_unsigned(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) throw tavmir::Error("cannot parse integer from empty string");
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) throw tavmir::Error("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw tavmir::Error("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since the unsigned product would wrap unnoticed. At the last digit
    // of 18446744073709551615 the bound is 1844674407370955161 and the value just fits; with a
    // final 6 the bound is one lower and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      throw tavmir::Error("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Checks the grammar by hand first and leaves only the conversion to from_chars. "1.", ".5" and
// "-2e3" pass; ".", "1e" and "+-1" do not. The sign is taken off at the start because from_chars
// does not accept a plus, and is multiplied back in at the end.
float parse_float(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) throw tavmir::Error("cannot parse float from empty string");
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Compares without regard to case; the word passed in must be in lower case.
  auto word = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(s[i])) != w[i]) return false;
    }
    return true;
  };
  const float sign = negative ? -1.0f : 1.0f;
  if (word("inf") || word("infinity")) return sign * std::numeric_limits<float>::infinity();
  if (word("nan")) return std::numeric_limits<float>::quiet_NaN();
  // Digits with an optional fraction, then an optional exponent: nothing else.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Counts digits on both sides of the point together, so either side may be empty but not both.
  if (digits == 0) throw tavmir::Error("invalid float literal");
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exponent;
    if (exponent == 0) throw tavmir::Error("invalid float literal");
  }
  if (i != s.size()) throw tavmir::Error("invalid float literal");
  float value = 0.0f;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // from_chars reports the same error for too large and too small and leaves value untouched, so
  // the double decides which it was: 1e50 becomes infinity and 1e-60 becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a float: infinity, or zero for what is too small.
    double wide = std::strtod(std::string(s).c_str(), nullptr);
    value = std::fabs(wide) > 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    throw tavmir::Error("invalid float literal");
  }
  return sign * value;
}

namespace {

// Owns the libarchive handle, so that every throw in extract_models releases it.
struct ArchiveReader {
  ::archive* a = ::archive_read_new();
  ~ArchiveReader() { ::archive_read_free(a); }
  std::string error() const {
    // libarchive gives null when no error text has been set, and a std::string must not be built
    // from null.
    const char* text = ::archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
  }
};

// The path's last component, "." components and empty ones not counting.
std::string_view last_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // Runs one step past the end so that the last component is handled like those before a
  // separator. "./model/enc.onnx" and "model\enc.onnx" both give "enc.onnx". The result is a view
  // into path.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") last = part;
      start = i + 1;
    }
  }
  return last;
}

}  // namespace

// The checks run in the order of the stream: header, path, declared size, body. Nothing is
// returned unless the whole archive reads through; a graph that the archive does not hold leaves
// its buffer as DeepFilterNetArchive starts it.
DeepFilterNetArchive extract_models(std::span<const std::byte> bytes, const ArchiveLimits& limits) {
  // Not gzip data: the stream fails as its first entry is read.
  if (bytes.size() < 2 || bytes[0] != std::byte{0x1f} || bytes[1] != std::byte{0x8b}) {
    throw tavmir::Error("invalid gzip header").context("Could not open model tar entry.");
  }
  ArchiveReader reader;
  ::archive* a = reader.a;
  ::archive_read_support_filter_gzip(a);
  ::archive_read_support_format_tar(a);
  if (::archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    throw tavmir::Error(reader.error()).context("Could not extract models from tar file.");
  }
  DeepFilterNetArchive out;
  std::uint64_t total = 0;
  bool first = true;
  for (;;) {
    ::archive_entry* entry = nullptr;
    int r = ::archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN means that the entry was read with a minor complaint and is still usable.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      throw tavmir::Error(reader.error()).context("Could not open model tar entry.");
    }
    // libarchive passes data through unfiltered when no enabled filter recognises it, so two
    // matching magic bytes alone do not prove that gzip decoding took place.
    if (first && ::archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
      throw tavmir::Error("the archive is not gzip data").context("Could not open model tar entry.");
    }
    first = false;
    const char* raw_path = ::archive_entry_pathname_utf8(entry);
    if (raw_path == nullptr) raw_path = ::archive_entry_pathname(entry);
    if (raw_path == nullptr || !tavmir::utf8::is_valid(raw_path)) {
      throw tavmir::Error("A model archive entry has a path that cannot be decoded");
    }
    const std::string path = raw_path;
    const std::string_view name = last_component(path);

    // The configuration has a limit of its own; every other entry, also one with an unknown name,
    // falls under entry_bytes.
    const std::uint64_t bound = name == "config.ini" ? limits.config_bytes : limits.entry_bytes;
    auto too_large = [&] { return tavmir::Error("Model archive entry is too large: " + path); };
    // Refuses by the declared size before any body is decompressed. Since a size may be absent,
    // read_body counts again what really arrives.
    if (::archive_entry_size_is_set(entry) != 0) {
      const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(0, ::archive_entry_size(entry)));
      if (declared > bound || total + declared > limits.total_bytes) throw too_large();
    }
    // The whole body, bounded as it is decompressed; a failed read is the reader's error.
    auto read_body = [&](auto& body) {
      char chunk[1 << 16];
      for (;;) {
        la_ssize_t n = ::archive_read_data(a, chunk, sizeof chunk);
        if (n < 0) throw tavmir::Error(reader.error());
        if (n == 0) break;
        const auto size = static_cast<std::uint64_t>(n);
        // Tested before the chunk is appended, so a body does not grow past its limit even for a
        // moment.
        if (body.size() + size > bound || total + size > limits.total_bytes) throw too_large();
        total += size;
        const auto* from = reinterpret_cast<const typename std::decay_t<decltype(body)>::value_type*>(chunk);
        body.insert(body.end(), from, from + n);
      }
    };
    auto read_text = [&](const char* context) {
      std::string text;
      try {
        read_body(text);
      } catch (const tavmir::Error& e) {
        // The size error already names the entry and is passed on unchanged; other read errors get
        // the context of their caller.
        if (std::string_view(e.text()).rfind("Model archive entry is too large", 0) == 0) throw;
        throw e.context(context);
      }
      if (!tavmir::utf8::is_valid(text)) {
        throw tavmir::Error("stream did not contain valid UTF-8").context(context);
      }
      return text;
    };

    if (name == "enc.onnx") {
      read_body(out.enc_graph);
    } else if (name == "erb_dec.onnx") {
      read_body(out.erb_dec_graph);
    } else if (name == "df_dec.onnx") {
      read_body(out.df_dec_graph);
    } else if (name == "config.ini") {
      std::string text = read_text("Could not load config from tar file.");
      try {
        out.config = IniDocument::parse(text);
      } catch (const tavmir::Error& e) {
        throw e.context("Could not load config from tar file.");
      }
    } else if (name == "version.txt") {
      std::string text = read_text("Could not read version.txt");
      tavmir_log::debug(LOG_TARGET, "Loading model with id: {}", text);
    } else {
      tavmir_log::warn(LOG_TARGET, "Found non-matching item in model tar file: {}", path);
      // A skipped body counts towards the total with its declared size, so entries that are not
      // kept use up the limit too.
      if (::archive_entry_size_is_set(entry) != 0)
        total += static_cast<std::uint64_t>(std::max<la_int64_t>(0, ::archive_entry_size(entry)));
      if (::archive_read_data_skip(a) != ARCHIVE_OK)
        throw tavmir::Error(reader.error()).context("Could not open model tar entry.");
    }
  }
  return out;
}

}  // namespace tavmir_audio_filter_noise_cancelling::deepfilternet
