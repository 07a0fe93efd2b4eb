#pragma once

// The deep filtering engine's model archive ("deepfilternet.tar.gz": a gzip-compressed tar
// with enc.onnx, erb_dec.onnx, df_dec.onnx, config.ini and version.txt, in any folder),
// extracted from memory, and the configuration that travels in it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavmir_audio_filter_noise_cancelling::deepfilternet {

// The log target of the deep filtering engine's lines.
inline constexpr std::string_view LOG_TARGET = "tavmir_audio_filter_noise_cancelling::deepfilternet";

// An INI document: "[section]" lines, "key = value" (or "key: value") lines with keys and
// values trimmed, ";" and "#" comment lines, values in double or single quotes, and
// backslash escapes (\\ \" \' \0 \a \b \t \r \n \; \# \= \: \xHHHH). A later key or section
// of the same name adds to or replaces the earlier one. Keys before the first section
// belong to no section.
class IniDocument {
 public:
  using Section = std::map<std::string, std::string, std::less<>>;

  // Throws tavmir::Error naming the line that is neither a section, a key with a value
  // nor a comment.
  static IniDocument parse(std::string_view text);

  const Section* section(std::string_view name) const;
  bool empty() const { return sections_.empty(); }

 private:
  std::map<std::string, Section, std::less<>> sections_;
};

struct DeepFilterNetArchive {
  IniDocument config;
  std::vector<std::byte> enc_graph;
  std::vector<std::byte> erb_dec_graph;
  std::vector<std::byte> df_dec_graph;
};

// Bounds on what one archive may hold once decompressed.
struct ArchiveLimits {
  std::uint64_t entry_bytes = 256ull << 20;
  std::uint64_t total_bytes = 512ull << 20;
  std::uint64_t config_bytes = 1ull << 20;
};

// Extracts the archive's recognised entries; throws tavmir::Error (contexts "Could not
// extract models from tar file.", "Could not open model tar entry.", "Could not load config
// from tar file.", "Could not read version.txt"; "Model archive entry is too large: " and
// the entry's name when a bound is passed).
DeepFilterNetArchive extract_models(std::span<const std::byte> archive, const ArchiveLimits& limits = {});

// Configuration values: decimal digits with at most one leading "+", within 64 bits; and
// decimal floating point (sign, digits, fraction, exponent, "inf", "infinity", "nan")
// rounded to single precision. Throw tavmir::Error with the conversion's message.
std::uint64_t parse_unsigned(std::string_view text);
float parse_float(std::string_view text);

}  // namespace tavmir_audio_filter_noise_cancelling::deepfilternet
