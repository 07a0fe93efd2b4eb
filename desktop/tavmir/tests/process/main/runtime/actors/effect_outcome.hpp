#pragma once

// Effect tests run one effect to its end and look at how it ended.

#include <exception>
#include <string>

#include "store_support.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"

// The effect's failure text, empty when it ended well.
inline std::string effect_outcome(tavmir_async::Task<void> effect) {
  try {
    store_test::run(std::move(effect));
  } catch (const tavmir::Error& e) {
    return std::string(e.text());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
