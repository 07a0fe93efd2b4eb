/*
 * Writes a report as one JSON object and lists the modules loaded in the process. to_json has no
 * side effects and takes the modules from the report, so loaded_modules has to run first and its
 * result be stored there. Long texts are cut on the way out, while the report itself keeps them
 * whole.
 */
#include "tavmir_error_reporting/report.hpp"

#include <link.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "tavmir_serde/text_writer.hpp"

namespace tavmir_error_reporting {

namespace {

constexpr std::size_t kMaxText = 8 * 1024;
constexpr std::size_t kMaxBacktrace = 64 * 1024;

// A log line or an error's text may be any size: a report stays small enough to post.
std::string_view capped(std::string_view text, std::size_t limit) { return text.substr(0, limit); }

// Formats UTC with six decimals: 1714564800 s and 7 µs give "2024-05-01T12:00:00.000007Z". The
// seconds are rounded down and not towards zero, so the microseconds stay positive for times
// before 1970 too.
std::string time_text(SystemTime time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  const auto secs = floor<seconds>(since);
  const auto micros = duration_cast<microseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
}

const char* level_text(BreadcrumbLevel level) {
  switch (level) {
    case BreadcrumbLevel::Debug: return "debug";
    case BreadcrumbLevel::Info: return "info";
    case BreadcrumbLevel::Warning: return "warning";
    case BreadcrumbLevel::Error: return "error";
  }
  // Reached only by a value outside the enumerators; there is no default case, so compilers can
  // still warn about a new enumerator left out above.
  return "info";
}

// A missing value becomes null and stays distinct from an empty text. The limit counts bytes, not
// characters.
void optional_string(tavmir_serde::TextWriter& out, const std::optional<std::string>& value, std::size_t limit) {
  if (value) {
    out.string(capped(*value, limit));
  } else {
    out.null();
  }
}

void string_map(tavmir_serde::TextWriter& out, const std::map<std::string, std::string>& map) {
  out.begin_object();
  for (const auto& [key, value] : map) {
    out.key(key);
    out.string(capped(value, kMaxText));
  }
  out.end_object();
}

// readlink adds no terminating zero, so the length must come from its result. A failure gives an
// empty path.
std::string executable_path() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string to_json(const Report& report) {
  tavmir_serde::TextWriter out;
  out.begin_object();
  out.key("id");
  out.string(report.id);
  out.key("time");
  out.string(time_text(report.time));
  out.key("level");
  out.string(report.level == ReportLevel::Fatal ? "fatal" : "error");
  out.key("release");
  out.string(report.release);
  out.key("server_name");
  out.string(report.server_name);
  out.key("tags");
  string_map(out, report.tags);
  out.key("extra");
  string_map(out, report.extra);
  out.key("breadcrumbs");
  out.begin_array();
  for (const Breadcrumb& crumb : report.breadcrumbs) {
    out.begin_object();
    out.key("time");
    out.string(time_text(crumb.time));
    out.key("type");
    out.string(crumb.type);
    out.key("message");
    optional_string(out, crumb.message, kMaxText);
    out.key("level");
    out.string(level_text(crumb.level));
    out.end_object();
  }
  out.end_array();
  out.key("exceptions");
  out.begin_array();
  for (const ExceptionEntry& entry : report.exceptions) {
    out.begin_object();
    out.key("type");
    out.string(entry.type);
    out.key("value");
    optional_string(out, entry.value, kMaxText);
    out.key("backtrace");
    optional_string(out, entry.backtrace, kMaxBacktrace);
    out.end_object();
  }
  out.end_array();
  out.key("os");
  out.begin_object();
  out.key("name");
  out.string(report.os.name);
  out.key("version");
  out.string(report.os.version);
  out.key("edition");
  out.string(report.os.edition);
  out.end_object();
  out.key("modules");
  out.begin_array();
  for (const Module& module : report.modules) {
    out.begin_object();
    out.key("path");
    out.string(module.path);
    out.key("base");
    // Sent as a string in hexadecimal, such as "0x5555", not as a JSON number.
    out.string(fmt::format("{:#x}", module.base));
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

// dl_iterate_phdr calls the lambda once per loaded object. The lambda captures nothing, as it has
// to convert to a C function pointer, so the list reaches it through `data`.
std::vector<Module> loaded_modules() {
  std::vector<Module> modules;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* list = static_cast<std::vector<Module>*>(data);
        const char* name = info->dlpi_name;
        // The executable has no name here; the kernel's shared object (vdso) none either.
        std::string path = name != nullptr && *name != '\0' ? std::string(name) : std::string();
        // The executable is reported first, so an empty name on an empty list means the
        // executable, whose path is then looked up. A later object without a name is skipped;
        // returning 0 goes on to the next one.
        if (path.empty() && !list->empty()) return 0;
        list->push_back(Module{path.empty() ? executable_path() : std::move(path),
                               static_cast<std::uintptr_t>(info->dlpi_addr)});
        return 0;
      },
      &modules);
  return modules;
}

}  // namespace tavmir_error_reporting
