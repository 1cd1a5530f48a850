/*
 * Finds a request path among the embedded files and returns the decompressed body with its media
 * type. The constructor builds the policy text and a table sorted by key; answer decodes the path,
 * searches the table, decompresses the match and keeps large bodies for later calls. The table
 * points into the vector of files given to the constructor, so that vector must outlive the Site.
 * answer fills the cache without a lock, so calls on one Site must not overlap.
 */
#include "site.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

#include "portable/encoding.hpp"

namespace quvela::desktop {

// The recorded size must be exact. It is the capacity handed to the decoder, so a longer result
// fails there, and length comes back as the bytes written, so a shorter one fails the comparison.
std::string decompress(const SiteFile& file) {
    std::string out(file.size, '\0');
    std::size_t length = out.size();
    BrotliDecoderResult result = BrotliDecoderDecompress(
        file.brotli.size(), reinterpret_cast<const std::uint8_t*>(file.brotli.data()), &length,
        reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || length != file.size)
        throw std::runtime_error("embedded file " + std::string(file.key) + " does not decompress");
    return out;
}

// Hashes go in as they come, so each must already carry its single quotes: 'sha256-AAA=' ends up
// after 'wasm-unsafe-eval' in script-src. That keyword lets the page compile WebAssembly, and
// connect-src admits any port on 127.0.0.1.
std::string content_security_policy(const std::vector<std::string_view>& hashes) {
    std::string scripts = "'self' 'wasm-unsafe-eval'";
    for (std::string_view hash : hashes) {
        scripts += ' ';
        scripts += hash;
    }
    // The bridge is a script message handler: no IPC origin to admit.
    return "default-src 'none'; script-src " + scripts +
           "; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
           "font-src 'self'; connect-src 'self' http://127.0.0.1:*";
}

std::string_view media_type(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // Only a dot after the last slash starts an extension. In "/dir.d/file" the dot is at 4 and
    // the slash at 6, so the generic type is returned.
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string extension(path.substr(dot));
        // Lower-casing makes ".MJS" match ".mjs"; the unsigned char parameter keeps tolower
        // defined for bytes above 127.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (auto [suffix, type] : types)
            if (extension == suffix) return type;
    }
    return "application/octet-stream";
}

namespace {

// A path's escapes read strictly: a malformed one, or one that makes a NUL
// (every "%" of a path that decodes starts an escape), refuses the path.
std::optional<std::string> percent_decode(std::string_view text) {
    if (text.find("%00") != std::string_view::npos) return std::nullopt;
    return encoding::strict_percent_decode(text);
}

}  // namespace

Site::Site(const std::vector<SiteFile>& files, std::vector<std::string_view> hashes)
    : csp_(content_security_policy(hashes)) {
    for (const SiteFile& file : files) entries_.push_back({file.key, Entry{&file, nullptr}});
    // answer's binary search relies on this order by key.
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

SiteAnswer Site::answer(std::string_view path) {
    SiteAnswer answer;
    std::optional<std::string> decoded = percent_decode(path);
    // A path that fails to decode becomes an empty key here and then "/index.html", which may well
    // exist. The test of decoded below is what still turns it into a 404.
    std::string key = decoded.value_or("");
    if (key.empty() || key == "/") key = "/index.html";
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const auto& entry, const std::string& k) { return entry.first < k; });
    // lower_bound gives the first key not less than the one sought, so a miss can land on a
    // neighbour and equality has to be checked.
    if (!decoded || it == entries_.end() || it->first != key) {
        answer.status = 404;
        answer.body = std::make_shared<const std::string>("Not Found");
        answer.content_type = "text/plain; charset=utf-8";
        return answer;
    }
    Entry& entry = it->second;
    if (entry.cached) {
        answer.body = entry.cached;
    } else {
        answer.body = std::make_shared<const std::string>(decompress(*entry.file));
        // The cache and the answer share one string. Smaller files are decompressed again on each
        // request.
        if (entry.file->size >= CACHE_THRESHOLD) entry.cached = answer.body;
    }
    // The type comes from the key rather than the path, so "/" is served as HTML.
    answer.content_type = std::string(media_type(key));
    answer.html = answer.content_type.starts_with("text/html");
    return answer;
}

}  // namespace quvela::desktop
