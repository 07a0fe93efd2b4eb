#include "tavmir_encode/fragmented_length.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_base/error.hpp"

namespace tavmir_encode {

namespace {

// A recording's header is a few kilobytes and a fragment's index a few more: anything far
// larger is no file of ours.
constexpr std::uint64_t kMaxHeader = 1 << 20;
constexpr std::uint64_t kMaxFragment = 16 << 20;
// Ours have their header right after the file type: a file whose header is not among its
// first few boxes is not ours, and is not walked box by box to its end (64 MiB of 8-byte
// boxes would be 8 million reads).
constexpr int kHeaderAmongFirst = 4;

constexpr std::uint32_t fourcc(const char (&name)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[3]));
}

std::uint64_t big_endian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
  throw tavmir::Error::format("Failed to {} {}: {}", what, path.string(), std::strerror(error));
}

struct File {
  int fd = -1;
  std::filesystem::path path;
  bool owned = true;
  ~File() {
    if (owned && fd >= 0) ::close(fd);
  }

  // False when the file ends first.
  bool read(std::uint64_t at, std::uint8_t* into, std::size_t count) const {
    while (count > 0) {
      const ssize_t n = ::pread(fd, into, count, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("read", path, errno);
      }
      if (n == 0) return false;
      into += n, at += static_cast<std::uint64_t>(n), count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void write_big_endian(std::uint64_t at, std::uint64_t value, int count) const {
    std::uint8_t bytes[8];
    for (int i = count - 1; i >= 0; --i, value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
    const ssize_t n = ::pwrite(fd, bytes, static_cast<std::size_t>(count), static_cast<off_t>(at));
    if (n < 0) fail("write", path, errno);
    if (n != count) fail("write", path, EIO);
  }
};

struct Box {
  std::uint32_t type = 0;
  std::uint64_t at = 0;    // where it starts
  std::uint64_t body = 0;  // where its contents start
  std::uint64_t end = 0;
};

// The boxes of `data` between `from` and `to`; none when one does not fit.
std::optional<std::vector<Box>> boxes_in(const std::vector<std::uint8_t>& data, std::uint64_t from, std::uint64_t to) {
  std::vector<Box> boxes;
  std::uint64_t at = from;
  while (at < to) {
    if (to - at < 8) return std::nullopt;
    std::uint64_t size = big_endian(&data[at], 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (to - at < 16) return std::nullopt;
      size = big_endian(&data[at + 8], 8);
      header = 16;
    } else if (size == 0) {
      size = to - at;
    }
    if (size < header || size > to - at) return std::nullopt;
    boxes.push_back(Box{static_cast<std::uint32_t>(big_endian(&data[at + 4], 4)), at, at + header, at + size});
    at += size;
  }
  return boxes;
}

const Box* first_of(const std::vector<Box>& boxes, std::uint32_t type) {
  for (const Box& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

// A box held in memory, read field by field; every read is checked against its end.
struct Fields {
  const std::vector<std::uint8_t>& data;
  std::uint64_t at;
  std::uint64_t end;
  bool ok = true;

  std::uint64_t take(int count) {
    if (!ok || end - at < static_cast<std::uint64_t>(count)) {
      ok = false;
      return 0;
    }
    const std::uint64_t value = big_endian(&data[at], count);
    at += static_cast<std::uint64_t>(count);
    return value;
  }
  void skip(std::uint64_t count) {
    if (!ok || end - at < count) {
      ok = false;
      return;
    }
    at += count;
  }
};

// The duration field of a movie, track or media header: where it is (in `data`), its width,
// its value, and the time scale beside it (none in a track header).
struct Duration {
  std::uint64_t at = 0;
  int width = 4;
  std::uint64_t value = 0;
  std::uint32_t timescale = 0;
  std::uint32_t track = 0;
};

// mvhd and mdhd: version, flags, creation and modification times, time scale, duration.
std::optional<Duration> movie_or_media_header(const std::vector<std::uint8_t>& data, const Box& box) {
  Fields f{data, box.body, box.end};
  const auto version = f.take(1);
  f.skip(3);
  if (version > 1) return std::nullopt;
  const int width = version == 1 ? 8 : 4;
  f.skip(2 * static_cast<std::uint64_t>(width));
  Duration d;
  d.timescale = static_cast<std::uint32_t>(f.take(4));
  d.at = f.at;
  d.width = width;
  d.value = f.take(width);
  if (!f.ok || d.timescale == 0) return std::nullopt;
  return d;
}

// tkhd: version, flags, creation and modification times, track ID, 4 reserved bytes, duration.
std::optional<Duration> track_header(const std::vector<std::uint8_t>& data, const Box& box) {
  Fields f{data, box.body, box.end};
  const auto version = f.take(1);
  f.skip(3);
  if (version > 1) return std::nullopt;
  const int width = version == 1 ? 8 : 4;
  f.skip(2 * static_cast<std::uint64_t>(width));
  Duration d;
  d.track = static_cast<std::uint32_t>(f.take(4));
  f.skip(4);
  d.at = f.at;
  d.width = width;
  d.value = f.take(width);
  if (!f.ok) return std::nullopt;
  return d;
}

struct Track {
  Duration header;
  Duration media;
  std::uint32_t default_sample_duration = 0;  // the movie's (trex)
  std::optional<std::uint64_t> end;           // where its last sample ends, in its time scale
};

// Adds a fragment's runs to the tracks' ends; false for a fragment not understood.
bool add_fragment(const std::vector<std::uint8_t>& data, std::uint64_t head_size,
                  std::map<std::uint32_t, Track>& tracks) {
  const auto children = boxes_in(data, head_size, data.size());
  if (!children) return false;
  for (const Box& traf : *children) {
    if (traf.type != fourcc("traf")) continue;
    const auto parts = boxes_in(data, traf.body, traf.end);
    if (!parts) return false;
    const Box* tfhd = first_of(*parts, fourcc("tfhd"));
    if (tfhd == nullptr) return false;
    Fields h{data, tfhd->body, tfhd->end};
    h.skip(1);
    const auto flags = h.take(3);
    const auto id = static_cast<std::uint32_t>(h.take(4));
    if (flags & 0x01) h.skip(8);  // base data offset
    if (flags & 0x02) h.skip(4);  // sample description index
    const auto track = tracks.find(id);
    if (!h.ok || track == tracks.end()) return false;
    std::uint64_t sample_duration = track->second.default_sample_duration;
    if (flags & 0x08) sample_duration = h.take(4);
    if (!h.ok) return false;

    std::uint64_t time = track->second.end.value_or(0);
    if (const Box* tfdt = first_of(*parts, fourcc("tfdt"))) {
      Fields t{data, tfdt->body, tfdt->end};
      const auto version = t.take(1);
      t.skip(3);
      time = t.take(version == 1 ? 8 : 4);
      if (!t.ok || version > 1) return false;
    }
    for (const Box& trun : *parts) {
      if (trun.type != fourcc("trun")) continue;
      Fields r{data, trun.body, trun.end};
      r.skip(1);
      const auto run_flags = r.take(3);
      const auto count = r.take(4);
      if (run_flags & 0x01) r.skip(4);  // data offset
      if (run_flags & 0x04) r.skip(4);  // first sample's flags
      std::uint64_t per_sample = 0;
      for (const std::uint64_t field : {0x100, 0x200, 0x400, 0x800}) {
        if (run_flags & field) per_sample += 4;
      }
      if (!r.ok || (per_sample > 0 && count > (r.end - r.at) / per_sample)) return false;
      if ((run_flags & 0x100) == 0) {
        // Every sample lasts the default.
        if (sample_duration > 0 && count > (std::numeric_limits<std::uint64_t>::max() - time) / sample_duration) {
          return false;
        }
        time += count * sample_duration;
        continue;
      }
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t duration = r.take(4);
        r.skip(per_sample - 4);
        if (time > std::numeric_limits<std::uint64_t>::max() - duration) return false;
        time += duration;
      }
      if (!r.ok) return false;
    }
    Track& t = track->second;
    t.end = t.end ? std::max(*t.end, time) : time;
  }
  return true;
}

// `value` ticks of `from` in ticks of `to`, rounded up; none past 64 bits.
std::optional<std::uint64_t> rescale_up(std::uint64_t value, std::uint32_t from, std::uint32_t to) {
  const std::uint64_t whole = value / from;
  const std::uint64_t rest = value % from;
  if (whole > std::numeric_limits<std::uint64_t>::max() / to) return std::nullopt;
  const std::uint64_t part = (rest * to + from - 1) / from;
  if (whole * to > std::numeric_limits<std::uint64_t>::max() - part) return std::nullopt;
  return whole * to + part;
}

bool fits(std::uint64_t value, int width) { return width == 8 || value <= std::numeric_limits<std::uint32_t>::max(); }

bool write_length_of(const File& file, const std::function<bool()>& stop) {
  const std::filesystem::path& path = file.path;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail("read", path, errno);
  if (!S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);

  auto read_box = [&](const Box& box, std::uint64_t limit) -> std::optional<std::vector<std::uint8_t>> {
    if (box.end - box.at > limit) return std::nullopt;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(box.end - box.at));
    if (!file.read(box.at, data.data(), data.size())) return std::nullopt;
    return data;
  };

  // The top-level boxes: the file type first, the header before any fragment.
  std::optional<Box> moov;
  std::optional<Duration> movie;
  std::vector<std::uint8_t> header;
  std::map<std::uint32_t, Track> tracks;
  bool fragments = false;
  int boxes = 0;
  for (std::uint64_t at = 0; at < size;) {
    if (stop && stop()) return false;
    if (!moov && ++boxes > kHeaderAmongFirst) return false;
    std::uint8_t head[16];
    if (size - at < 8 || !file.read(at, head, 8)) return false;
    std::uint64_t box_size = big_endian(head, 4);
    std::uint64_t head_size = 8;
    if (box_size == 1) {
      if (size - at < 16 || !file.read(at + 8, head + 8, 8)) return false;
      box_size = big_endian(head + 8, 8);
      head_size = 16;
    } else if (box_size == 0) {
      box_size = size - at;
    }
    if (box_size < head_size || box_size > size - at) return false;
    const Box box{static_cast<std::uint32_t>(big_endian(head + 4, 4)), at, at + head_size, at + box_size};
    if (at == 0 && box.type != fourcc("ftyp")) return false;
    if (box.type == fourcc("moov")) {
      if (moov) return false;
      auto data = read_box(box, kMaxHeader);
      if (!data) return false;
      header = std::move(*data);
      moov = box;
      // The header's own parts are found relative to its start.
      const auto children = boxes_in(header, box.body - box.at, header.size());
      if (!children) return false;
      // A length already there (a second call) ends it before the fragments are read.
      const Box* mvhd = first_of(*children, fourcc("mvhd"));
      movie = mvhd ? movie_or_media_header(header, *mvhd) : std::nullopt;
      if (!movie || movie->value != 0) return false;
      const Box* mvex = first_of(*children, fourcc("mvex"));
      if (mvex == nullptr) return false;  // not fragmented
      const auto extends = boxes_in(header, mvex->body, mvex->end);
      if (!extends) return false;
      std::map<std::uint32_t, std::uint32_t> defaults;
      for (const Box& trex : *extends) {
        if (trex.type != fourcc("trex")) continue;
        Fields f{header, trex.body, trex.end};
        f.skip(4);
        const auto id = static_cast<std::uint32_t>(f.take(4));
        f.skip(4);
        const auto duration = static_cast<std::uint32_t>(f.take(4));
        if (!f.ok) return false;
        defaults[id] = duration;
      }
      for (const Box& trak : *children) {
        if (trak.type != fourcc("trak")) continue;
        const auto parts = boxes_in(header, trak.body, trak.end);
        if (!parts) return false;
        // An edit list would say how the media's time maps to the movie's: not ours.
        if (first_of(*parts, fourcc("edts")) != nullptr) return false;
        const Box* tkhd = first_of(*parts, fourcc("tkhd"));
        const Box* mdia = first_of(*parts, fourcc("mdia"));
        if (tkhd == nullptr || mdia == nullptr) return false;
        const auto media_parts = boxes_in(header, mdia->body, mdia->end);
        if (!media_parts) return false;
        const Box* mdhd = first_of(*media_parts, fourcc("mdhd"));
        if (mdhd == nullptr) return false;
        Track track;
        const auto th = track_header(header, *tkhd);
        const auto mh = movie_or_media_header(header, *mdhd);
        if (!th || !mh || tracks.contains(th->track)) return false;
        track.header = *th;
        track.media = *mh;
        track.default_sample_duration = defaults.contains(th->track) ? defaults[th->track] : 0;
        tracks[th->track] = track;
      }
    } else if (box.type == fourcc("moof")) {
      if (!moov) return false;
      auto data = read_box(box, kMaxFragment);
      if (!data || !add_fragment(*data, box.body - box.at, tracks)) return false;
      fragments = true;
    }
    at = box.end;
  }
  if (!moov || !movie || !fragments) return false;

  // Each length that fits its field; the movie's, which marks the file as done, last.
  std::uint64_t longest = 0;
  bool wrote = false;
  for (const auto& [id, track] : tracks) {
    if (!track.end) continue;
    if (track.media.value == 0 && fits(*track.end, track.media.width)) {
      file.write_big_endian(moov->at + track.media.at, *track.end, track.media.width);
      wrote = true;
    }
    const auto in_movie = rescale_up(*track.end, track.media.timescale, movie->timescale);
    if (!in_movie) continue;
    longest = std::max(longest, *in_movie);
    if (track.header.value == 0 && fits(*in_movie, track.header.width)) {
      file.write_big_endian(moov->at + track.header.at, *in_movie, track.header.width);
      wrote = true;
    }
  }
  if (longest > 0 && fits(longest, movie->width)) {
    file.write_big_endian(moov->at + movie->at, longest, movie->width);
    wrote = true;
  }
  return wrote;
}

}  // namespace

bool write_fragmented_length(const std::filesystem::path& path, const std::function<bool()>& stop) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) fail("open", path, errno);
  File file;
  file.fd = fd;
  file.path = path;
  return write_length_of(file, stop);
}

bool write_fragmented_length(int fd, const std::filesystem::path& shown_as, const std::function<bool()>& stop) {
  File file;
  file.fd = fd;
  file.path = shown_as;
  file.owned = false;
  return write_length_of(file, stop);
}

}  // namespace tavmir_encode
