#pragma once

// Semantic versions (2.0.0), parsed strictly, and their order. Past the pre-release, build
// metadata decides between otherwise equal versions (none lowest, then identifier by
// identifier as for a pre-release), so a rebuilt release counts as newer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavmir::process::main::runtime::actors::update {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// Throws tavmir::Error with what is wrong and where.
SemanticVersion parse_version(std::string_view text);

// <0, 0, >0 as `a` is lower than, equal to or greater than `b`.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// Whether `remote` is strictly greater than `current`; throws the parse error of either.
bool is_newer_version(std::string_view current, std::string_view remote);

}  // namespace tavmir::process::main::runtime::actors::update
