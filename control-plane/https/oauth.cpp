/*
 * Trades one form POST for an access token with an absolute expiry. The answer is parsed and both
 * its fields are checked before anything is returned, so a caller gets a usable pair or an
 * exception.
 */
#include "https/oauth.hpp"

#include "core/errors.hpp"
#include "portable/json.hpp"

namespace quvela::https {

OAuthToken grant_oauth_token(const Client& http, std::string url, std::string form,
                             decltype(Request::service_code) service_code,
                             std::chrono::system_clock::time_point asked_at, std::string_view endpoint,
                             const Headers& headers) {
    Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    // The caller's headers follow the two fixed ones and replace neither.
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    request.body = std::move(form);
    request.response_cap = 64 * 1024;
    request.repeat = Repeat::safe;
    request.service_code = std::move(service_code);
    // "the Google token endpoint" opens the sentence of a failure.
    request.service = std::string(endpoint);
    // Only an ASCII lower-case first letter is raised: "the Google token endpoint" becomes "The
    // Google token endpoint". An empty name is left alone.
    if (!request.service.empty() && request.service.front() >= 'a' && request.service.front() <= 'z')
        request.service.front() = static_cast<char>(request.service.front() - 'a' + 'A');
    request.operation = "a token grant";
    const Response response = http.perform(request);
    Json answer;
    try {
        answer = parse_json(response.body);
    } catch (const std::exception&) {
        throw Shown<RuntimeError>(std::string(endpoint) + " answered unreadable JSON");
    }
    const Json* token = answer.is_object() ? answer.find("access_token") : nullptr;
    const Json* expires_in = answer.is_object() ? answer.find("expires_in") : nullptr;
    // Written as a negated range so that a NaN fails too. The upper bound keeps the cast to whole
    // seconds below within range.
    if (!token || !token->is_string() || token->as_string().empty() || !expires_in || !expires_in->is_number() ||
        !(expires_in->as_double() > 0 && expires_in->as_double() < 1e9))
        throw Shown<RuntimeError>(std::string(endpoint) + " answered no access token and lifetime");
    // The fraction is dropped, so 3599.9 expires 3599 seconds after `asked_at`.
    return {token->as_string(), asked_at + std::chrono::seconds(static_cast<std::int64_t>(expires_in->as_double()))};
}

}  // namespace quvela::https
