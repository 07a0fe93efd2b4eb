#pragma once

// `dump-build-info`: prints {"Path": <the PATH variable>} as indented JSON, for diagnosis.

namespace tavmir::process::dump_build_info {

void run();

}  // namespace tavmir::process::dump_build_info
