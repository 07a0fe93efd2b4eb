/*
 * Fills the markers of a script template with platform, version, theme, execution scope and, when
 * given, a root. Each render edits its own copy, and the free-form values, version and root, are
 * escaped first.
 */
#include "tavmir_window_host/bootstrap.hpp"

#include "tavmir_execution_scope/execution_scope.hpp"

namespace tavmir_window::window {

namespace detail {
extern const std::string_view kBootstrapTemplate;
}

namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes behind the inserted value, so a value holding its own placeholder is not
  // expanded again.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

// The values stand inside double-quoted literals: a quote, backslash or line break in one
// must not end the literal and become script.
std::string literal_safe(std::string_view value) {
  std::string out;
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test; with
    // the cast, UTF-8 text goes through unchanged.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      // A line feed, 0x0a, gives hex[0] and hex[10]: `\x0a`.
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view init_script_template() { return detail::kBootstrapTemplate; }

std::string render_init_script(bool dark, const std::optional<std::string>& root, std::string_view version) {
  std::string script(detail::kBootstrapTemplate);
  replace_all(script, "###PLATFORM###", "windows");
  replace_all(script, "###VERSION###", literal_safe(version));
  replace_all(script, "###INITIAL_THEME###", dark ? "dark" : "light");
  replace_all(script, "###EXECUTION_SCOPE###",
              tavmir_execution_scope::to_string(tavmir_execution_scope::current_execution_scope()));
  // Without a root the marker stays in the text.
  if (root) replace_all(script, "###ROOT###", literal_safe(*root));
  return script;
}

}  // namespace tavmir_window::window
