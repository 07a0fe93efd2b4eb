#pragma once

// How the messages that a page posts are read.

#include "tavmir_serde/serde.hpp"

namespace tavmir_window::ipc {

// A page names every tag of its messages, the command inside an "ipc" message included: a
// number in a tag's place would pick a variant by its position in the declaration ("type": 3
// would close the window), which no page means and the page protocol does not list. Task
// payloads, read elsewhere, keep their positional tags.
inline constexpr tavmir_serde::ReadOptions kPageMessageReading{.index_tags = false};

}  // namespace tavmir_window::ipc
