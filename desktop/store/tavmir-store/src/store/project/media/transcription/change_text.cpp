#include "tavmir_store/store/project/media/transcription/change_text.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_rich_text/text/unicode.hpp"

namespace text = tavmir_rich_text::text;

namespace tavmir_store::store::project::media::transcription {

Transcription change_text(std::string new_text, const Transcription& transcription,
                          tavmir_interval_utils::Ticks range_start, tavmir_interval_utils::Ticks range_end) {
  using tavmir_interval_utils::seconds_to_ticks;

  Transcription result;
  result.segments.reserve(transcription.segments.size());
  std::vector<const TranscriptionToken*> removed;
  // The segment of the first removed token and the number of tokens kept before it there.
  std::size_t injection_segment = 0;
  std::size_t injection_index = 0;

  for (std::size_t s = 0; s < transcription.segments.size(); ++s) {
    TranscriptionSegment& kept = result.segments.emplace_back();
    for (const TranscriptionToken& token : transcription.segments[s].tokens) {
      const bool inside = seconds_to_ticks(token.start) >= range_start && seconds_to_ticks(token.end) <= range_end;
      if (!inside) {
        kept.tokens.push_back(token);
        continue;
      }
      if (removed.empty()) {
        injection_segment = s;
        injection_index = kept.tokens.size();
      }
      removed.push_back(&token);
    }
  }
  if (removed.empty()) throw tavmir::Error("Unable to find transcription injection point");

  const auto words = text::split_words(new_text);
  std::vector<TranscriptionToken> added;
  added.reserve(words.size());
  if (words.size() == removed.size()) {
    for (std::size_t k = 0; k < words.size(); ++k) {
      added.push_back({std::string(words[k]), removed[k]->start, removed[k]->end});
    }
  } else if (!words.empty()) {
    const double first = removed.front()->start;
    const double step = (removed.back()->end - first) / static_cast<double>(words.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
      const double start = static_cast<double>(k) * step + first;
      added.push_back({std::string(words[k]), start, start + step});
    }
  }

  auto& tokens = result.segments[injection_segment].tokens;
  tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(injection_index), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
  return result;
}

}  // namespace tavmir_store::store::project::media::transcription
