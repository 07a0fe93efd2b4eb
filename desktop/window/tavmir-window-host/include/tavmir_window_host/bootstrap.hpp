#pragma once

// The page bootstrap script: `window.tavmir`, run at the start of every document of a view.

#include <optional>
#include <string>
#include <string_view>

namespace tavmir_window::window {

// The template with its placeholders filled; a window without a root keeps "###ROOT###".
std::string render_init_script(bool dark, const std::optional<std::string>& root, std::string_view version);

// The template as stored.
std::string_view init_script_template();

}  // namespace tavmir_window::window
