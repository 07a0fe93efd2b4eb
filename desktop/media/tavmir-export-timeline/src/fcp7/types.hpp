#pragma once

// The FCP7 document in memory, built whole before a byte is written: file names, ids, frame
// numbers, file URLs and links.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tavmir_export_timeline::fcp7 {

struct Fcp7Context {
  // Every id handed out in the document; file ids and clip item ids share it.
  std::unordered_set<std::string> used_ids;
  std::uint32_t timebase = 0;
};

struct Fcp7File {
  std::string id;
  std::string name;
  std::string pathurl;
  std::uint32_t duration = 0;
};

enum class Fcp7MediaType { Video, Audio };

struct Fcp7Link {
  std::string clip_ref;
  Fcp7MediaType media_type = Fcp7MediaType::Video;
};

struct Fcp7ClipItem {
  std::string id;
  std::string name;
  std::uint32_t duration = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t in = 0;
  std::uint32_t out = 0;
  bool enabled = true;
  Fcp7File file;
  std::vector<Fcp7Link> links;
  std::optional<std::string> link_group;
};

struct Fcp7Track {
  std::vector<Fcp7ClipItem> clip_items;
  bool enabled = true;
  bool locked = false;
};

struct Fcp7Sequence {
  std::string name;
  std::uint32_t duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Fcp7Track> video_tracks;
  std::vector<Fcp7Track> audio_tracks;
};

// The frame number of `seconds` at `timebase` frames a second: rounded half away from zero,
// held to 0 .. 4294967295; not a number gives 0.
std::uint32_t frames(double seconds, std::uint32_t timebase);

// `base` itself when it is free, else `base` "_" and a number from 0 to 99999 drawn from this
// thread's generator, up to 1000 draws; the id is added to `used_ids`. Fails with "Failed to
// generate a unique ID for " and the base when every draw was taken.
std::string generate_unique_id(std::unordered_set<std::string>& used_ids, std::string_view base);

// Seeds this thread's generator of id suffixes (tests; it is seeded at random otherwise).
void seed_unique_ids(std::uint64_t seed);

}  // namespace tavmir_export_timeline::fcp7
