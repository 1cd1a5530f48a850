/*
 * Keeps a flat list of routes, each split into segments, and finds the one for a request by
 * scanning it in registration order. Patterns and request paths go through the same splitter, so
 * they compare segment by segment. Registration rejects two routes that could not be told apart,
 * while a fixed segment and a parameter may share a position, and then the earlier route wins.
 */
#include "api/router.hpp"

#include <algorithm>

namespace quvela::api {

namespace {

bool is_param(const std::string& segment) {
    // "{}" has no name and counts as a fixed segment.
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// "/a/b" -> {"a", "b"}; an empty segment (a double or trailing slash) stays,
// so that it matches no route.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    if (path.empty() || path.front() != '/') return {"\x01"};  // matches nothing
    path.remove_prefix(1);
    while (true) {
        std::size_t slash = path.find('/');
        // With no slash left, substr takes the rest. "/" gives one empty segment, so the pattern
        // "/" still matches the path "/".
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

bool same_shape(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Parameter names do not count: "/a/{id}" and "/a/{name}" clash, "/a/{id}" and "/a/b" do
        // not.
        if (is_param(a[i]) && is_param(b[i])) continue;
        if (a[i] != b[i]) return false;
    }
    return true;
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler handler) {
    std::vector<std::string> segments = split_path(pattern);
    for (const Route& route : routes_)
        if (route.method == method && same_shape(route.segments, segments))
            throw ArgumentError("duplicate route " + method + " " + std::string(pattern));
    routes_.push_back(Route{std::move(method), std::move(segments), std::move(handler)});
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    std::vector<std::string> raw = split_path(path);
    std::vector<std::string> decoded;
    decoded.reserve(raw.size());
    // Decoding after the split keeps an encoded slash inside its segment: "/a/b%2Fc" becomes "a"
    // and "b/c", not three segments.
    for (const std::string& segment : raw) decoded.push_back(percent_decode(segment));

    Match result;
    for (const Route& route : routes_) {
        if (route.segments.size() != decoded.size()) continue;
        std::vector<std::pair<std::string, std::string>> params;
        bool matches = true;
        for (std::size_t i = 0; i < decoded.size() && matches; ++i) {
            const std::string& want = route.segments[i];
            if (is_param(want)) {
                if (decoded[i].empty()) matches = false;
                else params.emplace_back(want.substr(1, want.size() - 2), decoded[i]);
            } else {
                matches = want == decoded[i];
            }
        }
        if (!matches) continue;
        if (route.method == method) {
            result.outcome = Outcome::found;
            // Points into routes_, so a later add() may leave it dangling.
            result.handler = &route.handler;
            result.params = std::move(params);
            result.allowed.clear();
            return result;
        }
        // The scan goes on, since a later route may have the method. With GET and DELETE on one
        // path, a PUT ends here with both in allowed.
        result.outcome = Outcome::method_not_allowed;
        if (std::find(result.allowed.begin(), result.allowed.end(), route.method) == result.allowed.end())
            result.allowed.push_back(route.method);
    }
    return result;
}

}  // namespace quvela::api
