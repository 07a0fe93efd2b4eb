#include "held_pictures.hpp"

#include <algorithm>

namespace tavmir_capture::capture::detail {

namespace {

RowBand joined(RowBand a, RowBand b) {
  if (a.end <= a.first) return b;
  if (b.end <= b.first) return a;
  return {std::min(a.first, b.first), std::max(a.end, b.end)};
}

}  // namespace

RowBand HeldPictures::rows_to_write(const tavmir_shared_pool::SharedBufferRef& ref, uint64_t sequence, RowBand changed,
                                    uint32_t height) const {
  const RowBand all{0, height};
  const auto it = buffers_.find({ref.size, ref.index});
  // Handed out to anyone else since it held our picture, or never ours.
  if (it == buffers_.end() || it->second.version + 1 != ref.version) return all;
  const uint64_t held = it->second.sequence;
  if (held >= sequence || sequence - held > kHistory) return all;
  // The history's sequences run one apart, so picture s sits at s - the first's.
  if (held + 1 < sequence && (changes_.empty() || changes_.front().first > held + 1 ||
                              changes_.back().first + 1 < sequence)) {
    return all;
  }
  RowBand rows = changed;
  for (uint64_t s = held + 1; s < sequence; ++s) rows = joined(rows, changes_[s - changes_.front().first].second);
  rows.end = std::min(rows.end, height);
  rows.first = std::min(rows.first, rows.end);
  return rows;
}

void HeldPictures::sent(const tavmir_shared_pool::SharedBufferRef& ref, uint64_t sequence, RowBand changed) {
  if (!changes_.empty() && changes_.back().first + 1 != sequence) changes_.clear();
  changes_.emplace_back(sequence, changed);
  while (changes_.size() > kHistory) changes_.pop_front();
  buffers_[{ref.size, ref.index}] = Held{ref.version, sequence};
  // A buffer that has held nothing of the history since is one the pool may have let go.
  std::erase_if(buffers_, [&](const auto& entry) { return entry.second.sequence + kHistory < sequence; });
}

}  // namespace tavmir_capture::capture::detail
