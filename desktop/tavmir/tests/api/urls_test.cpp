/*
 * Pins how the base URLs and the sign-in URL follow from environment variables, and how text is
 * encoded for a query. The tests change variables through a local EnvGuard and call the URL
 * functions again after each change, so a value kept from an earlier call would fail them. The
 * execution scope alters the redirect, so full sign-in URLs are compared only once the scope is
 * known.
 */
#include "api/urls.hpp"

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"

namespace urls_test {

using tavmir::api::api_base_url;
using tavmir::api::sign_in_url;

TEST(BaseUrls, EnvironmentReplacesTheBuiltInValuesUnchanged) {
  EnvGuard env;
  env.set("TAVMIR_API_BASE_URL", std::nullopt);
  env.set("TAVMIR_ACCOUNTS_BASE_URL", std::nullopt);
  EXPECT_EQ(api_base_url(), TAVMIR_DEFAULT_API_BASE_URL);
  EXPECT_TRUE(sign_in_url().starts_with(std::string(TAVMIR_DEFAULT_ACCOUNTS_BASE_URL) + "/sign-in?redirectUrl="));

  env.set("TAVMIR_API_BASE_URL", "http://127.0.0.1:8080/");
  EXPECT_EQ(api_base_url(), "http://127.0.0.1:8080/");
  // A lone 0xFF byte is not valid UTF-8, and such a value must give the built-in URL.
  env.set("TAVMIR_API_BASE_URL", "\xff");
  EXPECT_EQ(api_base_url(), TAVMIR_DEFAULT_API_BASE_URL);
  env.set("TAVMIR_WEBSITE_BASE_URL", std::nullopt);
  EXPECT_EQ(tavmir::api::website_base_url(), TAVMIR_DEFAULT_WEBSITE_BASE_URL);
  env.set("TAVMIR_WEBSITE_BASE_URL", "http://127.0.0.1:9");
  EXPECT_EQ(tavmir::api::website_base_url(), "http://127.0.0.1:9");

  if (tavmir_execution_scope::current_execution_scope() != tavmir_execution_scope::ExecutionScope::Dev) {
    // The base is joined as it stands: its final slash and the one of "/sign-in" give "//", in the
    // redirect too.
    env.set("TAVMIR_ACCOUNTS_BASE_URL", "https://acc.example/");
    EXPECT_EQ(sign_in_url(), "https://acc.example//sign-in?redirectUrl=https%3A%2F%2Facc.example%2F%2Fauthorize-desktop");
    env.set("TAVMIR_ACCOUNTS_BASE_URL", "");
    EXPECT_EQ(sign_in_url(), "/sign-in?redirectUrl=%2Fauthorize-desktop");
  }
}

TEST(BaseUrls, TheDevScopeAsksForTheDevRedirect) {
  EnvGuard env;
  env.set("TAVMIR_EXECUTION_SCOPE", "dev");
  if (tavmir_execution_scope::current_execution_scope() != tavmir_execution_scope::ExecutionScope::Dev) {
    GTEST_SKIP() << "the scope of this process was fixed before this test (run it on its own)";
  }
  env.set("TAVMIR_ACCOUNTS_BASE_URL", "https://acc.example");
  EXPECT_EQ(sign_in_url(),
            "https://acc.example/sign-in?redirectUrl=https%3A%2F%2Facc.example%2Fauthorize-desktop%3Fenv%3Ddev");
}

TEST(FormUrlencode, FollowsTheWhatwgSerializer) {
  // A space becomes `+`, so a literal `+` must become `%2B`; é goes out as its two UTF-8 bytes.
  EXPECT_EQ(tavmir::api::form_urlencode("a b*-._~/:?=&+\xc3\xa9"), "a+b*-._%7E%2F%3A%3F%3D%26%2B%C3%A9");
}

}  // namespace urls_test
