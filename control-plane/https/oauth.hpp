// An OAuth 2.0 token grant on the HTTPS client, as the providers' token
// endpoints answer it: a form POSTed, {"access_token", "expires_in"} read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "https/client.hpp"

namespace quvela::https {

struct OAuthToken {
    std::string value;
    std::chrono::system_clock::time_point expires;
};

// Blocking. A grant has no effect beyond the token it answers, so it is
// repeated like a safe request; the lifetime counts from `asked_at`. An
// answer without a token and a lifetime fails with a RuntimeError that
// names `endpoint` ("the Google token endpoint") and shows none of it.
// `headers` go with the form (a client's Basic authentication, say).
OAuthToken grant_oauth_token(const Client& http, std::string url, std::string form,
                             decltype(Request::service_code) service_code,
                             std::chrono::system_clock::time_point asked_at, std::string_view endpoint,
                             const Headers& headers = {});

}  // namespace quvela::https
