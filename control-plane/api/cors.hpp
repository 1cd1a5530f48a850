// Cross-origin admission for the webview's page: exactly the listed origins,
// no credentials, the methods GET, POST, PUT and DELETE, and the request
// headers Authorization, Content-Type and Last-Event-ID beside the
// CORS-safelisted ones. Preflights are answered here, before routing and
// without the launch token.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/http.hpp"

namespace quvela::api {

class CorsPolicy {
public:
    explicit CorsPolicy(std::vector<std::string> allowed_origins);

    // A preflight is OPTIONS with Origin and Access-Control-Request-Method.
    static bool is_preflight(const HttpRequest& request);
    // 200 with the allow headers when origin, method and headers pass;
    // otherwise 400 without them, which the browser treats as a refusal.
    HttpResponse preflight(const HttpRequest& request) const;
    // Adds the allowed-origin header to a response to an admitted origin.
    void decorate(const HttpRequest& request, HttpResponse& response) const;

    bool origin_allowed(std::string_view origin) const;

private:
    std::vector<std::string> origins_;
};

}  // namespace quvela::api
