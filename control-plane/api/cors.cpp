/*
 * Answers preflights and marks ordinary responses, both by one list of origins fixed at
 * construction. is_preflight has to return true for a request before it goes to preflight, which
 * dereferences the two headers found there without checking again. decorate refuses nothing: it
 * adds or withholds the header that lets a browser show the answer to the page.
 */
#include "api/cors.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quvela::api {

namespace {

// Only the text sent to the browser; method_allowed makes the decision, so the two lists have to
// change together.
constexpr std::string_view ALLOWED_METHODS = "DELETE, GET, POST, PUT";
constexpr std::string_view ALLOWED_HEADERS =
    "Accept, Accept-Language, Authorization, Content-Language, Content-Type, Last-Event-ID";
// How long a browser may reuse a preflight answer.
constexpr std::string_view PREFLIGHT_MAX_AGE = "600";

bool method_allowed(std::string_view method) {
    return method == "GET" || method == "POST" || method == "PUT" || method == "DELETE";
}

// Compares exactly against lower-case names, so the caller lowers the name first: "Content-Type"
// as sent would not match.
bool header_allowed(std::string_view name) {
    for (std::string_view allowed : {"accept", "accept-language", "authorization", "content-language",
                                     "content-type", "last-event-id"})
        if (name == allowed) return true;
    return false;
}

}  // namespace

CorsPolicy::CorsPolicy(std::vector<std::string> allowed_origins) : origins_(std::move(allowed_origins)) {}

bool CorsPolicy::is_preflight(const HttpRequest& request) {
    return request.method == "OPTIONS" && request.header("origin") &&
           request.header("access-control-request-method");
}

// Whole-string comparison: scheme, host and port must all agree, and a listed origin with a
// trailing slash would never match a browser's.
bool CorsPolicy::origin_allowed(std::string_view origin) const {
    return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

HttpResponse CorsPolicy::preflight(const HttpRequest& request) const {
    std::string_view origin = *request.header("origin");
    std::string_view method = *request.header("access-control-request-method");
    // Failures are collected, not returned at the first: an unlisted origin asking for PATCH gets
    // "Disallowed CORS origin, method".
    std::vector<std::string> failures;
    if (!origin_allowed(origin)) failures.emplace_back("origin");
    if (!method_allowed(method)) failures.emplace_back("method");
    if (auto requested = request.header("access-control-request-headers")) {
        for (const std::string& part : text::split(*requested, ',')) {
            std::string name = text::ascii_lower(text::strip(part));
            // Empty list items are passed over, and the break names "headers" once however many
            // are refused.
            if (!name.empty() && !header_allowed(name)) {
                failures.emplace_back("headers");
                break;
            }
        }
    }

    HttpResponse response;
    response.headers.emplace_back("Vary", "Origin");
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    if (!failures.empty()) {
        response.status = 400;
        response.body = "Disallowed CORS " + text::join(failures, ", ");
        return response;
    }
    response.status = 200;
    response.body = "OK";
    // The header can name just one origin, so the request's own is echoed; Vary keeps caches from
    // reusing it for another.
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    response.headers.emplace_back("Access-Control-Allow-Methods", std::string(ALLOWED_METHODS));
    response.headers.emplace_back("Access-Control-Allow-Headers", std::string(ALLOWED_HEADERS));
    response.headers.emplace_back("Access-Control-Max-Age", std::string(PREFLIGHT_MAX_AGE));
    return response;
}

void CorsPolicy::decorate(const HttpRequest& request, HttpResponse& response) const {
    auto origin = request.header("origin");
    if (!origin) return;
    // Every answer to a cross-origin request depends on its Origin.
    response.headers.emplace_back("Vary", "Origin");
    if (origin_allowed(*origin)) response.set_header("Access-Control-Allow-Origin", std::string(*origin));
}

}  // namespace quvela::api
