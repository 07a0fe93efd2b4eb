#include "stand_ins.hpp"

#include "tavmir_base/error.hpp"

namespace tavmir::stand_in {

void init_error_reporting(std::string_view, std::string_view, bool, bool) {}

void init_analytics(int, std::string_view, bool) {
  throw Error("usage analytics is not part of this build yet");
}

void capture_usage_event(std::string_view, std::vector<std::pair<std::string, std::string>>) {}

}  // namespace tavmir::stand_in
