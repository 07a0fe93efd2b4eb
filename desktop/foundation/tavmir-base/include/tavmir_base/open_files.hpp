#pragma once

// The soft limit of open files. A desktop session starts programs with 1 024; each role of
// this program raises its own to the hard limit (what a recording holds in shared buffers
// and their descriptors may come near the desktop's), and the programs it starts (xdg-open
// and the file manager it opens, the desktop's database helpers) get the desktop's back:
// they were written for it, and some walk every descriptor up to their limit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavmir::open_files {

// Raises the soft limit to the hard one and remembers the soft limit it had. Nothing when
// it cannot (it stays as it is, and so does what children get).
void raise_limit();

// The soft limit before `raise_limit` raised it; none when it did not.
std::optional<std::uint64_t> desktop_limit();

// What to spawn (posix_spawnp) for `argv` so that it runs with the desktop's soft limit:
// `argv` itself when the limit was not raised or `argv[0]` is not found (the spawn then
// fails as it would have), else /bin/sh setting the soft limit and then executing the
// program found for `argv[0]` with the rest of `argv` as its arguments, which the shell
// passes on and never reads as words of its own.
std::vector<std::string> with_desktop_limit(std::vector<std::string> argv);

}  // namespace tavmir::open_files
