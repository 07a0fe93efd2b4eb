#pragma once

// The buffered tree: one JSON value held in memory before anybody knows which model type it
// is. Objects keep every entry in document order, a key given twice included; integers keep
// their kind (a non-negative literal is u64, a negative one i64, anything else f64). Readers
// take nodes over and move strings and sub-trees out instead of copying them.

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tavmir_serde {

class Content {
 public:
  enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };
  struct Entry;
  using Array = std::vector<Content>;
  using Object = std::vector<Entry>;

  Content() noexcept : kind_(Kind::null) {}
  static Content boolean(bool b) noexcept { Content c(Kind::boolean); c.b_ = b; return c; }
  static Content u64(std::uint64_t v) noexcept { Content c(Kind::u64); c.u_ = v; return c; }
  static Content i64(std::int64_t v) noexcept { Content c(Kind::i64); c.i_ = v; return c; }
  static Content f64(double v) noexcept { Content c(Kind::f64); c.f_ = v; return c; }
  static Content string(std::string s) noexcept {
    Content c(Kind::string);
    new (&c.s_) std::string(std::move(s));
    return c;
  }
  static Content array() noexcept;
  static Content array(Array a) noexcept;
  static Content object() noexcept;
  static Content object(Object o) noexcept;

  Content(Content&& o) noexcept { move_from(std::move(o)); }
  Content& operator=(Content&& o) noexcept {
    if (this != &o) {
      destroy();
      move_from(std::move(o));
    }
    return *this;
  }
  Content(const Content& o);
  Content& operator=(const Content& o);
  ~Content() { destroy(); }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }

  // Accessors for the kind at hand; the caller checks kind() first.
  bool as_bool() const noexcept { return b_; }
  std::uint64_t as_u64() const noexcept { return u_; }
  std::int64_t as_i64() const noexcept { return i_; }
  double as_f64() const noexcept { return f_; }
  std::string& as_string() noexcept { return s_; }
  const std::string& as_string() const noexcept { return s_; }
  Array& as_array() noexcept { return a_; }
  const Array& as_array() const noexcept { return a_; }
  Object& as_object() noexcept { return o_; }
  const Object& as_object() const noexcept { return o_; }

  // Structural equality: same kinds, same values, object entries in the same order.
  bool operator==(const Content& o) const;

 private:
  explicit Content(Kind k) noexcept : kind_(k) {}
  void destroy() noexcept;
  void move_from(Content&& o) noexcept;

  Kind kind_;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

struct Content::Entry {
  std::string key;
  Content value;
  bool operator==(const Entry&) const = default;
};

inline Content Content::array() noexcept { return array(Array{}); }

inline Content Content::array(Array a) noexcept {
  Content c(Kind::array);
  new (&c.a_) Array(std::move(a));
  return c;
}

inline Content Content::object() noexcept { return object(Object{}); }

inline Content Content::object(Object o) noexcept {
  Content c(Kind::object);
  new (&c.o_) Object(std::move(o));
  return c;
}

inline void Content::destroy() noexcept {
  switch (kind_) {
    case Kind::string:
      s_.~basic_string();
      break;
    case Kind::array:
      a_.~Array();
      break;
    case Kind::object:
      o_.~Object();
      break;
    default:
      break;
  }
  kind_ = Kind::null;
}

inline void Content::move_from(Content&& o) noexcept {
  kind_ = o.kind_;
  switch (kind_) {
    case Kind::string:
      new (&s_) std::string(std::move(o.s_));
      break;
    case Kind::array:
      new (&a_) Array(std::move(o.a_));
      break;
    case Kind::object:
      new (&o_) Object(std::move(o.o_));
      break;
    case Kind::boolean:
      b_ = o.b_;
      break;
    case Kind::u64:
      u_ = o.u_;
      break;
    case Kind::i64:
      i_ = o.i_;
      break;
    case Kind::f64:
      f_ = o.f_;
      break;
    case Kind::null:
      break;
  }
}

}  // namespace tavmir_serde
