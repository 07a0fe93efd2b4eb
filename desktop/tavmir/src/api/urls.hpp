#pragma once

// The maker's web endpoints: built in, replaceable through the environment (read again on
// every call, never checked or changed).

#include <string>
#include <string_view>

namespace tavmir::api {

// TAVMIR_API_BASE_URL when set and valid UTF-8, else the built-in API origin.
std::string api_base_url();

// TAVMIR_WEBSITE_BASE_URL when set and valid UTF-8, else the built-in web site origin
// (release information and the update page).
std::string website_base_url();

// The accounts site's sign-in page, with the desktop authorisation page as "redirectUrl"
// ("?env=dev" added in the dev scope). The base is TAVMIR_ACCOUNTS_BASE_URL or the
// built-in accounts origin.
std::string sign_in_url();

// application/x-www-form-urlencoded bytes of a value (WHATWG rules).
std::string form_urlencode(std::string_view value);

}  // namespace tavmir::api
