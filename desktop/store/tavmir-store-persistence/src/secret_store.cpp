/*
 * Keeps and finds secrets through libsecret's synchronous password calls, each item addressed by
 * one "reference" attribute. Both calls share one schema and hand a GError to one helper, which
 * throws it as tavmir::Error.
 */
#include "secret_store.hpp"

#include <libsecret/secret.h>

#include "tavmir_base/error.hpp"

namespace tavmir_store_persistence::secret_store {

namespace {

// Items are matched by the schema's name as well as the reference, so renaming either would leave
// secrets already kept unfindable.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.tavmir.AccountSession",
      SECRET_SCHEMA_NONE,
      {{"reference", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of `error`: its message is copied before the GError is freed. A null `error`
// still throws, with "unknown error".
[[noreturn]] void fail(GError* error, const char* what) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  throw tavmir::Error(fmt::format("{}: {}", what, message));
}

}  // namespace

void store(const std::string& reference, const std::string& secret) {
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Tavmir account session",
                                           secret.c_str(), nullptr, &error, "reference", reference.c_str(), nullptr);
  if (!ok || error != nullptr) fail(error, "The secret store did not keep the account session");
}

std::optional<std::string> lookup(const std::string& reference) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "reference", reference.c_str(), nullptr);
  if (error != nullptr) fail(error, "The secret store cannot be read");
  // Null without an error means that no item matches, which is an answer and not a failure.
  if (secret == nullptr) return std::nullopt;
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

}  // namespace tavmir_store_persistence::secret_store
