// The HTTP vocabulary of the control plane's service: requests as the server
// read them, responses (whole or streamed), the errors a handler throws to
// answer with a status, and the handler type. Beast stays in server.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/uuid.hpp"
#include "portable/json.hpp"

namespace quvela::api {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header; names compare without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
    std::string method;  // as sent, e.g. "GET"
    std::string path;    // the target before '?', still percent-encoded
    std::string query;   // the target after '?', still encoded
    Headers headers;
    std::string body;
    unsigned version = 11;  // 10 or 11

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // The last value of a query parameter ("a=1&a=2" gives "2"), decoded.
    std::optional<std::string> query_param(std::string_view name) const;
};

// A body produced piece by piece while the response is open (the event
// stream): sent chunked to HTTP/1.1 clients and close-delimited to HTTP/1.0
// ones. When the server stops, a waiting next() is cancelled.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next piece, or nullopt at the end of the body.
    virtual asio::awaitable<std::optional<std::string>> next() = 0;
    // A piece that has been written, handed back so that its memory can hold
    // a later one: a long body then touches the same pages again instead of
    // fresh ones for every piece.
    virtual void recycle(std::string /*written*/) {}
};

// A regular file's first `size` bytes, handed by the kernel from the open
// descriptor to the connection (no copy through the process), with their
// length declared. A file that ends before `size`, or that `unchanged` no
// longer finds as it was when the last byte is due, ends the connection
// before that byte: the client sees a short body, never a whole one.
struct FileBody {
    std::shared_ptr<const void> owner;  // keeps `fd` open while it is sent
    int fd = -1;
    std::int64_t size = 0;
    std::function<bool()> unchanged;  // may be empty
};

struct HttpResponse {
    int status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<BodyStream> stream;  // when set, `body` is ignored
    std::optional<FileBody> file;        // when set, `body` and `stream` are ignored

    // Replaces every header of that name.
    void set_header(std::string_view name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }

    // `value` as compact UTF-8 JSON with Content-Type application/json.
    static HttpResponse json(int status, const Json& value);
    // {"detail": detail}
    static HttpResponse detail(int status, const Json& detail);
};

// Thrown by a handler to answer {"detail": detail} with a status and any
// extra headers. `detail` is a full sentence or a route's structured answer.
class HttpError : public std::exception {
public:
    HttpError(int status, Json detail, Headers headers = {})
        : status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}
    int status() const noexcept { return status_; }
    const Json& detail() const noexcept { return detail_; }
    const Headers& headers() const noexcept { return headers_; }
    const char* what() const noexcept override { return "HTTP error"; }

private:
    int status_;
    Json detail_;
    Headers headers_;
};

// A path, query, header or body value that does not fit its declared type
// or bounds: answered 422 with one entry per error. Each location begins
// with the part of the request that held the value ("body", "path",
// "query", "header"). Distinct from ValidationError, which a handler may
// meet on its own data and which is then an internal error.
class RequestValidationError : public std::exception {
public:
    explicit RequestValidationError(std::vector<FieldError> errors) : errors_(std::move(errors)) {}
    const std::vector<FieldError>& errors() const noexcept { return errors_; }
    const char* what() const noexcept override { return "request validation failed"; }

private:
    std::vector<FieldError> errors_;
};

struct RequestContext {
    const HttpRequest& request;
    // Decoded path parameters of the matched route, in pattern order.
    std::vector<std::pair<std::string, std::string>> path_params;

    // Throws std::out_of_range for a name the route does not declare.
    const std::string& path_param(std::string_view name) const;
};

using Handler = std::function<asio::awaitable<HttpResponse>(RequestContext&)>;

// Percent-decoding; with `plus_is_space` for query strings. Malformed
// escapes stay as they are. The result may not be UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Typed parameters for routes; failures throw RequestValidationError at
// ("path"|"query", name).
Uuid path_uuid(const RequestContext& context, std::string_view name);
std::int64_t query_integer(const HttpRequest& request, std::string_view name, std::int64_t fallback,
                           std::int64_t min, std::int64_t max);
bool query_flag(const HttpRequest& request, std::string_view name, bool fallback);

}  // namespace quvela::api
