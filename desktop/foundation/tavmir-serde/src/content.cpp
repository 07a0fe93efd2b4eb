/*
 * Copies and compares Content, a tagged value in which kind_ says which one of the members is
 * alive; both operations switch on it and touch that member only.
 */
#include "tavmir_serde/content.hpp"

namespace tavmir_serde {

Content::Content(const Content& o) : kind_(o.kind_) {
  switch (kind_) {
    case Kind::null:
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
    case Kind::string:
      // No string lives in this storage yet, so it is constructed in place; assigning would use an
      // unbuilt object.
      new (&s_) std::string(o.s_);
      break;
    case Kind::array:
      new (&a_) Array(o.a_);
      break;
    case Kind::object:
      new (&o_) Object(o.o_);
      break;
  }
}

Content& Content::operator=(const Content& o) {
  if (this != &o) {
    // The copy is made first, so if it throws, *this is unchanged.
    Content copy(o);
    *this = std::move(copy);
  }
  return *this;
}

bool Content::operator==(const Content& o) const {
  // Numbers of different kinds are unequal, even u64 1 and i64 1.
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return b_ == o.b_;
    case Kind::u64:
      return u_ == o.u_;
    case Kind::i64:
      return i_ == o.i_;
    case Kind::f64:
      return f_ == o.f_;
    case Kind::string:
      return s_ == o.s_;
    case Kind::array:
      return a_ == o.a_;
    case Kind::object:
      return o_ == o.o_;
  }
  return false;
}

}  // namespace tavmir_serde
