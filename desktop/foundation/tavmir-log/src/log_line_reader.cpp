// The readers of the two line records, through the serialization core.

#include <boost/describe/class.hpp>

#include "tavmir_log/log_line.hpp"
#include "tavmir_serde/define.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir_log {
// Boost.Describe needs these in the namespace of the structs. The members listed carry the names
// of the keys that append_header_line and append_record_line write, so a rename concerns both
// sides.
BOOST_DESCRIBE_STRUCT(LogHeader, (), (name, pid))
BOOST_DESCRIBE_STRUCT(LogRecord, (), (time, level, args))
}  // namespace tavmir_log

TAVMIR_SERDE_DECLARE(tavmir_log::LogHeader);
TAVMIR_SERDE_DECLARE(tavmir_log::LogRecord);
TAVMIR_SERDE_DEFINE_RECORD(tavmir_log::LogHeader);
TAVMIR_SERDE_DEFINE_RECORD(tavmir_log::LogRecord);

// A change of the field's type stops the build here instead of altering what the reader accepts as
// a level.
static_assert(std::is_same_v<decltype(tavmir_log::LogRecord::level), tavmir_serde::usize_t>,
              "the level is read as the wire's size type");

namespace tavmir_log::json_reader {

LogHeader from_slice_log_header(std::string_view line) {
  return tavmir_serde::json_reader::from_str<LogHeader>(line);
}

LogRecord from_slice_log_record(std::string_view line) {
  return tavmir_serde::json_reader::from_str<LogRecord>(line);
}

}  // namespace tavmir_log::json_reader
