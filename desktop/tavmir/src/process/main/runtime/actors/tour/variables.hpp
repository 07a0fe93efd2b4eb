#pragma once

// The tour variables: a small record per open project that the product tour's advice rules
// are evaluated on, condensed from the store. Most facts are remembered once seen (a flag
// that became true stays true while the project stays open) and two are frozen when the
// project is first seen, so that the tour can tell what the user did since.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace tavmir_store {
struct Root;
}

namespace tavmir::process::main::runtime::actors::tour::variables {

struct ProjectTourVariables {
  // From the newest script change of the project's scenes to now; none without one, or
  // while the newest lies in the future (a clock set back).
  std::optional<double> seconds_since_last_script_update;
  std::chrono::steady_clock::time_point first_seen_at;
  bool has_used_record_tool = false;
  bool has_used_edit_tool = false;
  bool started_without_script = false;  // frozen at first sight
  bool has_script = false;
  bool started_without_takes = false;   // frozen at first sight
  bool has_takes_since_start = false;   // false at first sight
  bool all_scenes_have_takes = false;

  bool operator==(const ProjectTourVariables&) const = default;
};

struct TourVariables {
  std::chrono::steady_clock::time_point started_at;
  std::map<std::string, ProjectTourVariables> projects;  // by project id

  bool operator==(const TourVariables&) const = default;
};

// The clocks that a computation reads.
struct Now {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point wall;

  static Now current() { return Now{std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }
};

// The next value from the previous one (none on the first call, which looks at no project)
// and the state. Projects that left the store are forgotten.
TourVariables compute(const std::optional<TourVariables>& previous, const tavmir_store::Root& root,
                      Now now = Now::current());

}  // namespace tavmir::process::main::runtime::actors::tour::variables
