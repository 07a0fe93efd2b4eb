// Readers of the leaves: booleans, integers of each width, floats, strings and paths, from
// the three inputs. An integer node whose value does not fit is an invalid value; a float
// node is never an integer, even when whole; any other kind is an invalid type.

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "tavmir_base/utf8.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_serde/path.hpp"
#include "tavmir_serde/serde.hpp"

namespace tavmir_serde {

namespace detail {

// The readers below end their default branches with this call and return nothing after it, so both
// overloads must throw on each path; coming back from here would run those functions off their end
// without a value.
void wrong_kind(const Content& c, ReadCtx& ctx, std::string_view expected) {
  throw decode_errors::invalid_type(ctx.found(c), expected);
}

void wrong_kind(const nlohmann::json& v, ReadCtx& ctx, std::string_view expected) {
  throw decode_errors::invalid_type(ctx.found(v), expected);
}

namespace {

// The error carries the number itself as well as the wanted type's name. With a spec.max of 255,
// 255 is returned unchanged and 256 is thrown as an invalid value, so the caller may narrow the
// result afterwards without losing bits.
std::uint64_t check_unsigned(std::uint64_t v, const IntSpec& spec) {
  if (v > spec.max) throw decode_errors::invalid_value(found::integer(v), spec.name);
  return v;
}

std::int64_t check_signed(std::int64_t v, const IntSpec& spec) {
  if (v < spec.min) throw decode_errors::invalid_value(found::integer(v), spec.name);
  return v;
}

}  // namespace

std::uint64_t read_unsigned(Content&& c, ReadCtx& ctx, const IntSpec& spec) {
  switch (c.kind()) {
    case Content::Kind::u64:
      return check_unsigned(c.as_u64(), spec);
    case Content::Kind::i64:
      // A node built in code may hold a non-negative number as signed.
      if (c.as_i64() >= 0) return check_unsigned(static_cast<std::uint64_t>(c.as_i64()), spec);
      // A negative number is still an integer node, so it is reported as a bad value and not as a
      // bad type. The sign is tested before the cast above, since -1 cast to 64 unsigned bits
      // would become 18446744073709551615.
      throw decode_errors::invalid_value(found::integer(c.as_i64()), spec.name);
    default:
      wrong_kind(c, ctx, spec.name);
  }
}

std::int64_t read_signed(Content&& c, ReadCtx& ctx, const IntSpec& spec) {
  switch (c.kind()) {
    case Content::Kind::u64:
      // The bound is checked while the number is still unsigned. Casting first would turn 2^63 and
      // above into negative numbers, which a comparison with spec.max could no longer catch.
      return static_cast<std::int64_t>(check_unsigned(c.as_u64(), spec));
    case Content::Kind::i64:
      return check_signed(c.as_i64(), spec);
    default:
      wrong_kind(c, ctx, spec.name);
  }
}

std::uint64_t read_unsigned(nlohmann::json&& v, ReadCtx& ctx, const IntSpec& spec) {
  switch (value::kind(v)) {
    case value::Kind::u64:
      return check_unsigned(value::get_u64(v), spec);
    case value::Kind::i64:
      if (value::get_i64(v) >= 0) return check_unsigned(static_cast<std::uint64_t>(value::get_i64(v)), spec);
      throw decode_errors::invalid_value(found::integer(value::get_i64(v)), spec.name);
    default:
      wrong_kind(v, ctx, spec.name);
  }
}

std::int64_t read_signed(nlohmann::json&& v, ReadCtx& ctx, const IntSpec& spec) {
  switch (value::kind(v)) {
    case value::Kind::u64:
      return static_cast<std::int64_t>(check_unsigned(value::get_u64(v), spec));
    case value::Kind::i64:
      return check_signed(value::get_i64(v), spec);
    default:
      wrong_kind(v, ctx, spec.name);
  }
}

namespace {

TextReader::Number text_number(TextReader& r, ReadCtx& ctx, std::string_view name) {
  int c = r.peek();
  // Looking at the first character separates a wrong type from bad syntax: a quote or a brace here
  // is an invalid type, while text that starts like a number goes to the parser, which judges the
  // rest.
  if (c != '-' && !(c >= '0' && c <= '9')) r.invalid_type(name, ctx.options.flavor);
  return text_fix(r, [&] { return r.parse_number(); });
}

}  // namespace

std::uint64_t read_unsigned(TextReader& r, ReadCtx& ctx, const IntSpec& spec) {
  TextReader::Number n = text_number(r, ctx, spec.name);
  switch (n.kind) {
    case TextReader::Number::Kind::u64:
      if (n.u > spec.max) r.invalid_value(found::integer(n.u), spec.name);
      return n.u;
    case TextReader::Number::Kind::i64:
      // A number the parser gives as i64 is refused whatever its value, whereas the two tree
      // readers above accept an i64 node that is zero or more.
      r.invalid_value(found::integer(n.i), spec.name);
    case TextReader::Number::Kind::f64:
      break;
  }
  // Floats arrive here, 3.0 as much as 3.5, because the parser's kind decides and not the value.
  // The error is built first and then passed through fix_position, since it is not raised by the
  // reader itself.
  DecodeError e = decode_errors::invalid_type(found::floating(n.f, ctx.options.flavor), spec.name);
  r.fix_position(e);
  throw e;
}

std::int64_t read_signed(TextReader& r, ReadCtx& ctx, const IntSpec& spec) {
  TextReader::Number n = text_number(r, ctx, spec.name);
  switch (n.kind) {
    case TextReader::Number::Kind::u64:
      if (n.u > spec.max) r.invalid_value(found::integer(n.u), spec.name);
      return static_cast<std::int64_t>(n.u);
    case TextReader::Number::Kind::i64:
      if (n.i < spec.min) r.invalid_value(found::integer(n.i), spec.name);
      return n.i;
    case TextReader::Number::Kind::f64:
      break;
  }
  DecodeError e = decode_errors::invalid_type(found::floating(n.f, ctx.options.flavor), spec.name);
  r.fix_position(e);
  throw e;
}

// Integers are welcome where a float is wanted, though not the other way round. Above 2^53 the
// conversion may round: 9007199254740993 becomes 9007199254740992.
double read_float(Content&& c, ReadCtx& ctx, std::string_view name) {
  switch (c.kind()) {
    case Content::Kind::u64:
      return static_cast<double>(c.as_u64());
    case Content::Kind::i64:
      return static_cast<double>(c.as_i64());
    case Content::Kind::f64:
      return c.as_f64();
    default:
      wrong_kind(c, ctx, name);
  }
}

double read_float(nlohmann::json&& v, ReadCtx& ctx, std::string_view name) {
  switch (value::kind(v)) {
    case value::Kind::u64:
    case value::Kind::i64:
    case value::Kind::f64:
      return value::get_f64(v);
    default:
      wrong_kind(v, ctx, name);
  }
}

// Converting a finite double outside float's range is undefined in C++, so the result is chosen by
// hand. For example 3.4028235e38 lies above the largest float but less than half a step away and
// gives that float, while 3.5e38 gives infinity and -3.5e38 minus infinity.
float narrow_to_float(double v) {
  // Past the largest float by half a step or more rounds to infinity (a tie rounds up too,
  // the largest float's last digit being odd).
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kHalfStep = 0x1p103;
  if (std::isfinite(v) && std::fabs(v) > kMax) {
    const float bound = std::fabs(v) >= kMax + kHalfStep ? std::numeric_limits<float>::infinity()
                                                         : std::numeric_limits<float>::max();
    return std::signbit(v) ? -bound : bound;
  }
  // Reached by values within range, which round as usual, and by NaN and the infinities, which
  // isfinite keeps out of the branch above.
  return static_cast<float>(v);
}

double read_float(TextReader& r, ReadCtx& ctx, std::string_view name) {
  TextReader::Number n = text_number(r, ctx, name);
  switch (n.kind) {
    case TextReader::Number::Kind::u64:
      return static_cast<double>(n.u);
    case TextReader::Number::Kind::i64:
      return static_cast<double>(n.i);
    case TextReader::Number::Kind::f64:
      break;
  }
  return n.f;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------

bool Serde<bool>::read(Content&& c, ReadCtx& ctx) {
  if (c.kind() != Content::Kind::boolean) detail::wrong_kind(c, ctx, "a boolean");
  return c.as_bool();
}

bool Serde<bool>::read(nlohmann::json&& v, ReadCtx& ctx) {
  if (value::kind(v) != value::Kind::boolean) detail::wrong_kind(v, ctx, "a boolean");
  return value::get_bool(v);
}

bool Serde<bool>::read(TextReader& r, ReadCtx& ctx) {
  int c = r.peek();
  // As with numbers, one character decides the kind: 1 is an invalid type, but a misspelt word
  // such as "trux" passes this test and is left for parse_bool to refuse.
  if (c != 't' && c != 'f') r.invalid_type("a boolean", ctx.options.flavor);
  return detail::text_fix(r, [&] { return r.parse_bool(); });
}

namespace {

// The text is moved out of the node, not copied, so the caller must not read the node's string
// again. The kind is tested first because a wrong node still has to be described in the error.
std::string string_from(Content&& c, ReadCtx& ctx, std::string_view expected) {
  if (!c.is_string()) detail::wrong_kind(c, ctx, expected);
  return std::move(c.as_string());
}

std::string string_from(nlohmann::json&& v, ReadCtx& ctx, std::string_view expected) {
  if (value::kind(v) != value::Kind::string) detail::wrong_kind(v, ctx, expected);
  return value::take_string(v);
}

std::string string_from(TextReader& r, ReadCtx& ctx, std::string_view expected) {
  if (r.peek() != '"') r.invalid_type(expected, ctx.options.flavor);
  std::string s;
  detail::text_fix(r, [&] { r.parse_string(s); });
  return s;
}

}  // namespace

std::string Serde<std::string>::read(Content&& c, ReadCtx& ctx) { return string_from(std::move(c), ctx, "a string"); }
std::string Serde<std::string>::read(nlohmann::json&& v, ReadCtx& ctx) {
  return string_from(std::move(v), ctx, "a string");
}
std::string Serde<std::string>::read(TextReader& r, ReadCtx& ctx) { return string_from(r, ctx, "a string"); }

// Paths go through the same string readers and differ in the wording of the error. The bytes are
// taken as they are; the strict UTF-8 check applies when writing.
std::filesystem::path Serde<std::filesystem::path>::read(Content&& c, ReadCtx& ctx) {
  return string_from(std::move(c), ctx, "path string");
}
std::filesystem::path Serde<std::filesystem::path>::read(nlohmann::json&& v, ReadCtx& ctx) {
  return string_from(std::move(v), ctx, "path string");
}
std::filesystem::path Serde<std::filesystem::path>::read(TextReader& r, ReadCtx& ctx) {
  return string_from(r, ctx, "path string");
}

namespace {

// A count and not a flag, so that scopes can nest: when an inner StrictPaths ends, the outer one
// still holds. Being per thread, it does not affect writers running on other threads.
thread_local int strict_paths = 0;

// Returns a reference into the path, so the path must outlive its use. Outside a strict scope the
// native bytes pass unchecked; inside one, invalid UTF-8 throws before the writers below emit
// anything for this path.
const std::string& path_text(const std::filesystem::path& v) {
  if (strict_paths > 0 && !tavmir::utf8::is_valid(v.native())) {
    throw decode_errors::custom("path contains invalid UTF-8 characters");
  }
  return v.native();
}

}  // namespace

// The destructor has to run on the thread that ran the constructor, or one thread's count stays
// raised and another's drops below zero.
StrictPaths::StrictPaths() noexcept { ++strict_paths; }
StrictPaths::~StrictPaths() { --strict_paths; }

void Serde<std::filesystem::path>::write(const std::filesystem::path& v, TextWriter& w) { w.string(path_text(v)); }
void Serde<std::filesystem::path>::write(const std::filesystem::path& v, nlohmann::json& out) {
  value::set_string(out, path_text(v));
}

// ---------------------------------------------------------------------------------------
// Entry points of whole documents and value printing.

std::string value_to_text(const nlohmann::json& v) {
  TextWriter w;
  write_json_value(v, w);
  return w.take();
}

std::string value_to_pretty_text(const nlohmann::json& v) {
  TextWriter w(TextWriter::Style::indented);
  write_json_value(v, w);
  return w.take();
}

namespace json_reader {

Content parse_content(std::string_view text) {
  TextReader r(text);
  Content c = r.parse_content();
  r.end();
  return c;
}

void parse_value(std::string_view text, nlohmann::json& out) {
  TextReader r(text);
  // The value is written into out before r.end() looks at what follows it, so if that call throws,
  // out has already been changed.
  r.parse_json(out);
  r.end();
}

JsonValue parse_value(std::string_view text) {
  JsonValue v;
  parse_value(text, v.get());
  return v;
}

}  // namespace json_reader
}  // namespace tavmir_serde
