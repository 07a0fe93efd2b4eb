#pragma once

// What the interval operations need of an element: its start, its end and a copy of it with
// other bounds. The default reads and writes members `start` and `end`; a type with other
// members specializes IntervalTraits.

#include "tavmir_interval_utils/ticks.hpp"

namespace tavmir_interval_utils {

template <typename T>
struct IntervalTraits {
  static Ticks start(const T& value) { return value.start; }
  static Ticks end(const T& value) { return value.end; }
  static T with_range(const T& value, Ticks start, Ticks end) {
    T copy = value;
    copy.start = start;
    copy.end = end;
    return copy;
  }
};

template <typename T>
Ticks interval_start(const T& value) {
  return IntervalTraits<T>::start(value);
}

template <typename T>
Ticks interval_end(const T& value) {
  return IntervalTraits<T>::end(value);
}

}  // namespace tavmir_interval_utils
