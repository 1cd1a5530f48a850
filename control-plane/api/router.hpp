// Method and path matching for the service's routes. Patterns are fixed
// segments and "{name}" segments, each of which matches one non-empty path
// segment. A path that no route has is "not found"; a path whose routes lack
// the method is "method not allowed", with the methods it does have.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"

namespace quvela::api {

class Router {
public:
    enum class Outcome { found, not_found, method_not_allowed };
    struct Match {
        Outcome outcome = Outcome::not_found;
        const Handler* handler = nullptr;
        std::vector<std::pair<std::string, std::string>> params;  // decoded
        std::vector<std::string> allowed;  // for method_not_allowed, in registration order
    };

    // Throws ArgumentError when a route with the same method and path shape exists.
    void add(std::string method, std::string_view pattern, Handler handler);
    // `path` still percent-encoded; each segment is decoded after splitting.
    Match match(std::string_view method, std::string_view path) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{name}" for parameters
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace quvela::api
