// The text encodings that requests, URIs and digests are written in: hex,
// percent-encoding both ways, and the date of HTTP headers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quvela::encoding {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// RFC 3986 percent-encoding of every byte but A-Z a-z 0-9 - . _ ~ (and "/"
// when `keep_slash`), with upper-case hex digits.
std::string uri_encode(std::string_view text, bool keep_slash = false);
// Percent-encoding, with upper-case hex digits, of every byte that `keep`
// does not keep as it is.
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char));

// "%XX" read as its byte wherever it stands (and "+" as a space when
// `plus_is_space`, as a form's query has it); any other "%" stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space = false);
// The same, refusing text with a "%" that two hex digits do not follow.
std::optional<std::string> strict_percent_decode(std::string_view text);

// "Thu, 17 Dec 2026 08:00:00 GMT", as Date and x-ms-date carry it.
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace quvela::encoding
