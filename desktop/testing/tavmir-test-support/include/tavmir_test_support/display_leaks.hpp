#pragma once

// What GTK, fontconfig, WebKit and Mesa's GL keep for the life of a process with a display:
// not leaks of ours, so LeakSanitizer leaves them out of its report. A test binary returns
// it from `__lsan_default_suppressions`; a test that starts the executable writes it to a
// file named in LSAN_OPTIONS.

namespace tavmir_test_support {

inline constexpr const char* kDisplayLeakSuppressions =
    "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
    "leak:libfontconfig\nleak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libpango\n"
    "leak:libcairo\nleak:libharfbuzz\nleak:libsoup-3.0\nleak:libgmodule-2.0\nleak:libatk\nleak:libepoxy\n"
    "leak:libX11\nleak:libxkbcommon\nleak:libEGL\nleak:libGLX\nleak:libdbus\nleak:libicu\n"
    "leak:libGLX_mesa\nleak:swrast_dri\nleak:libgallium\nleak:libLLVM\nleak:libglapi\n";

}  // namespace tavmir_test_support
