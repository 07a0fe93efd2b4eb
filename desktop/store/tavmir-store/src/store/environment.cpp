#include "tavmir_store/store/environment.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tavmir_store::store {

std::chrono::system_clock::time_point SystemClock::now() const { return std::chrono::system_clock::now(); }

std::string UuidV4Generator::new_id() {
  // A generator only asks the system for fresh bytes: cheap to make, but not safe to share
  // between threads, so each call makes its own.
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

const Environment& Environment::system() {
  static const Environment environment{std::make_shared<const SystemClock>(), std::make_shared<UuidV4Generator>()};
  return environment;
}

}  // namespace tavmir_store::store
