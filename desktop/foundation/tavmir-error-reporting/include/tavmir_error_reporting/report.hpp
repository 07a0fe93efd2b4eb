#pragma once

// One crash report as the client holds it and as it travels: one compact JSON document
//   {"id","time","level","release","server_name","tags","extra","breadcrumbs",
//    "exceptions","os","modules"}
// posted to the collector's address with the DSN's public key in the header "X-Tavmir-Key".

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_error_reporting/error_reporting.hpp"

namespace tavmir_error_reporting {

using SystemTime = std::chrono::system_clock::time_point;

enum class ReportLevel { Error, Fatal };

struct Breadcrumb {
  SystemTime time;
  std::string type;
  std::optional<std::string> message;
  BreadcrumbLevel level = BreadcrumbLevel::Info;
};

// One link of a failure's chain.
struct ExceptionEntry {
  std::string type;                      // "Error" for an error value's link, "panic" for a fatal stop
  std::optional<std::string> value;      // its display text
  std::optional<std::string> backtrace;  // the last entry's, when the failure carries one
};

// A shared object mapped into the process (dl_iterate_phdr), the executable first.
struct Module {
  std::string path;
  std::uintptr_t base = 0;
};

struct Report {
  std::string id;  // 32 lower-case hexadecimal digits
  SystemTime time;
  ReportLevel level = ReportLevel::Error;
  std::string release;
  std::string server_name;
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> extra;
  std::vector<Breadcrumb> breadcrumbs;  // oldest first
  std::vector<ExceptionEntry> exceptions;  // innermost first
  OsContext os;
  std::vector<Module> modules;
};

// The wire form. Texts that are not UTF-8 are written with U+FFFD; a breadcrumb's message,
// an exception's value and an extra value are cut to 8 KiB, a backtrace to 64 KiB.
std::string to_json(const Report& report);

// What dl_iterate_phdr lists now.
std::vector<Module> loaded_modules();

}  // namespace tavmir_error_reporting
