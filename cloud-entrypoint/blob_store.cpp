/*
 * Moves blobs between Azure Blob storage and local files or memory, with an MD5 on every piece of
 * content in either direction. Each operation builds a request and hands it to `send`, which adds
 * the address and retries once with a new token if the service refuses the current one;
 * `send_with` stamps the headers for each attempt. Reads first learn the blob's size, cached in
 * `sizes_` by `facts`, then fetch it range by range. Uploads only create: a small file goes in one
 * request, a larger one as blocks followed by a commit that makes them a blob. Tokens come from
 * the platform's managed identity.
 */
#include "blob_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>

#include "compute/cloud/endpoints.hpp"
#include "portable/base64.hpp"
#include "portable/md5.hpp"
#include "sigv4.hpp"

namespace quvela::worker::blob {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both the read size for hashing and the unit that enlarged upload blocks are rounded up to.
constexpr std::size_t CHUNK = 1024 * 1024;
constexpr const char* IMDS_TOKEN_URL = "http://169.254.169.254/metadata/identity/oauth2/token";

[[noreturn]] void service_failed(const std::string& message) { throw WorkerError(SERVICE_ERROR, message); }

// Encodes the 16 raw digest bytes, not their hex text, as the Content-MD5 header requires.
std::string md5_of(std::string_view bytes) { return quvela::base64_encode(md5_raw(bytes)); }

// The Base64 MD5 of `length` bytes of the file from `offset`, in 1 MiB reads.
std::string file_md5(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw WorkerError(FILE_FAILURE, "cannot read a file to upload");
    // Closes the descriptor on the throwing paths as well as on return.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    Md5 md5;
    std::string buffer(CHUNK, '\0');
    for (std::uint64_t done = 0; done < length;) {
        // The last read is trimmed to what remains: 2.5 MiB is read as 1 MiB, 1 MiB and 512 KiB. A
        // short read is fine, since `done` advances by what actually arrived.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, length - done));
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before `length` bytes were read, so it shrank after its size
        // was taken. A `length` of 0 never gets here and yields the MD5 of no bytes.
        if (got <= 0) throw WorkerError(FILE_FAILURE, "a file to upload changed while it was read");
        md5.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        done += static_cast<std::uint64_t>(got);
    }
    return quvela::base64_encode(md5.raw());
}

// Reads the code from a header and not from the XML body, so it also works for HEAD, whose answers
// have no body. The match is exact, so it depends on header names arriving in lower case.
std::optional<std::string> blob_code(long, const https::Headers& headers, std::string_view) {
    for (const auto& [name, value] : headers)
        if (name == "x-ms-error-code") return value;
    return std::nullopt;
}

// Returns -1 when the length is absent or not plain digits. Eighteen digits always fit in a signed
// 64-bit integer, so `stoll` cannot overflow.
std::int64_t header_size(const https::Response& response) {
    const auto length = response.header("content-length");
    if (!length || length->empty() || length->size() > 18 || length->find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(*length);
}

// The statuses taken to mean that a create-only write found a blob already under the name.
bool exists_answer(const https::HttpError& failed) { return failed.status() == 409 || failed.status() == 412; }

// The service's refusal of the token: 401 (InvalidAuthenticationInfo, the
// token's end passed), or 403 AuthenticationFailed, as the emulator says it.
bool token_refused(const https::HttpError& failed) {
    if (failed.status() == 401) return true;
    const auto& code = failed.service_code();
    return failed.status() == 403 && code && (*code == "AuthenticationFailed" || *code == "InvalidAuthenticationInfo");
}

// A token endpoint in clear http only on this machine or the link-local
// addresses the platforms use.
bool plain_http_allowed(const std::string& url) {
    if (url.starts_with("https://")) return true;
    if (!url.starts_with("http://")) return false;
    // Takes what lies between the scheme and the first `/`, `?` or `#`, or to the end if there is
    // none. For `localhost:8080/token` after the scheme, the authority is `localhost:8080` and the
    // host `localhost`.
    const std::string authority = url.substr(7, url.find_first_of("/?#", 7) - 7);
    const std::string host = authority.substr(0, authority.rfind(':'));
    if (host == "localhost" || host == "[::1]") return true;
    // Only digits and dots may reach the prefix tests below; otherwise a DNS name such as
    // `127.example` would pass as a loopback address.
    if (host.find_first_not_of("0123456789.") != std::string::npos) return false;
    return host.starts_with("127.") || host.starts_with("169.254.");
}

AccessToken token_of(const std::string& body) {
    Json parsed;
    try {
        // A parse failure is rethrown as missing credentials, so callers see the same error code
        // as for the other unusable answers.
        parsed = parse_json_text(body);
    } catch (const WorkerError&) {
        throw WorkerError(NO_CREDENTIALS, "the managed identity endpoint answered unreadable JSON");
    }
    const Json* token = parsed.is_object() ? parsed.find("access_token") : nullptr;
    const Json* expires = parsed.is_object() ? parsed.find("expires_on") : nullptr;
    if (!token || !token->is_string() || token->as_string().empty() || !expires)
        throw WorkerError(NO_CREDENTIALS, "the managed identity endpoint answered no token");
    // The expiry, in seconds since the epoch, is accepted as a string of digits or as an integer.
    // Anything else leaves -1, which the check below rejects. The limit of 12 digits keeps `stoll`
    // in range.
    std::int64_t seconds = -1;
    if (expires->is_string()) {
        const std::string& text = expires->as_string();
        if (!text.empty() && text.size() <= 12 && text.find_first_not_of("0123456789") == std::string::npos)
            seconds = std::stoll(text);
    } else if (expires->is_int64()) {
        seconds = expires->as_int64();
    }
    if (seconds <= 0) throw WorkerError(NO_CREDENTIALS, "the managed identity endpoint answered no expiry");
    return {token->as_string(), std::chrono::system_clock::time_point(std::chrono::seconds(seconds))};
}

}  // namespace

// Uses the endpoint named by the environment when both its address and its secret are set, and the
// instance metadata service otherwise. A client id, if present, selects which identity the token
// is for.
AccessToken managed_identity_token(https::Client& client, const s3::Environment& environment,
                                   std::string_view resource) {
    using s3::non_empty;
    const auto client_id = non_empty(environment, "AZURE_CLIENT_ID");
    https::Request request = s3::metadata_request("GET", "");
    const auto endpoint = non_empty(environment, "IDENTITY_ENDPOINT");
    const auto secret = non_empty(environment, "IDENTITY_HEADER");
    if (endpoint && secret) {
        // The query is appended to this value, so it may not already hold a `?` or `#`. An `@` is
        // refused because the text before it is user information: `localhost:80@other` would pass
        // the host test while the request went to `other`.
        if (!plain_http_allowed(*endpoint) || endpoint->find_first_of("?#@") != std::string::npos)
            throw WorkerError(NO_CREDENTIALS, "IDENTITY_ENDPOINT must be https or on this machine");
        // A line break in the value would end this header and begin another.
        if (secret->find_first_of("\r\n") != std::string::npos)
            throw WorkerError(NO_CREDENTIALS, "IDENTITY_HEADER is not one line");
        request.url = *endpoint + "?api-version=2019-08-01&resource=" + signing::uri_encode(resource, false);
        if (client_id) request.url += "&client_id=" + signing::uri_encode(*client_id, false);
        request.headers = {{"X-IDENTITY-HEADER", *secret}};
        return token_of(client.perform(request).body);
    }
    request.url = std::string(IMDS_TOKEN_URL) + "?api-version=2018-02-01&resource=" + signing::uri_encode(resource, false);
    if (client_id) request.url += "&client_id=" + signing::uri_encode(*client_id, false);
    request.headers = {{"Metadata", "true"}};
    try {
        return token_of(client.perform(request).body);
    } catch (const https::HttpError& failed) {
        // Only the absence of an answer becomes missing credentials. An error status from the
        // service passes through unchanged.
        if (failed.failure() == https::FailureKind::unreachable || failed.failure() == https::FailureKind::stalled ||
            failed.failure() == https::FailureKind::timed_out)
            throw WorkerError(NO_CREDENTIALS, "no managed identity answered");
        throw;
    }
}

// `range_bytes` can only lower the range size: 0 or anything above `RANGE_BYTES` gives
// `RANGE_BYTES`. The token source is wrapped so that `token_` receives each value together with
// its expiry.
BlobStore::BlobStore(https::Client& client, std::string account_url, std::function<AccessToken()> token,
                     const StageLocation& location, std::uint64_t range_bytes)
    : client_(client),
      account_url_(std::move(account_url)),
      token_([source = std::move(token)] {
          const AccessToken taken = source();
          return Expiring<std::string>{taken.value, taken.expires};
      }),
      container_(location.bucket),
      range_bytes_(range_bytes == 0 || range_bytes > RANGE_BYTES ? RANGE_BYTES : range_bytes) {
    while (account_url_.ends_with("/")) account_url_.pop_back();
    // Compared after trailing slashes are dropped from the client's URL, because `send` puts its
    // own slash between account and container.
    if (account_url_ != location.account_url) refuse("Azure Blob client does not match the stage account");
    // The container reaches the path: the service's own characters only.
    if (container_.size() < 3 || container_.size() > 63 ||
        container_.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        refuse("Azure Blob container name is invalid");
}

// `query` must be encoded already and begin with `?`, as it is appended unchanged. Only the blob
// name is encoded here.
https::Response BlobStore::send(https::Request request, const std::string& name, std::string query) {
    request.url = account_url_ + "/" + container_ + "/" + signing::uri_encode(name, true) + query;
    request.service_code = blob_code;
    try {
        // Passes a copy, because the request is needed again if the token is refused.
        return send_with(request, token_.current());
    } catch (const https::HttpError& failed) {
        // The token is not (or no longer) good: a fresh one, once.
        if (!token_refused(failed)) throw;
        // The refused attempt may have written to the sink, so it must start over before a resend.
        // If it cannot, the original failure goes to the caller.
        if (request.sink && !request.sink->restart()) throw;
    }
    // Outside the `try`, so a second refusal reaches the caller instead of looping.
    return send_with(std::move(request), token_.renew());
}

// Takes the request by value, so these headers land on this attempt's copy. A retry thus carries
// one Authorization header and a current date.
https::Response BlobStore::send_with(https::Request request, const std::string& token) {
    request.headers.emplace_back("x-ms-version", std::string(STORAGE_API_VERSION));
    request.headers.emplace_back("x-ms-date", signing::http_date(std::chrono::system_clock::now()));
    request.headers.emplace_back("Authorization", "Bearer " + token);
    return client_.perform(request);
}

ObjectFacts BlobStore::facts(const std::string& name) {
    https::Request request;
    request.method = "HEAD";
    request.time_limit = https::METADATA_TIME_LIMIT;
    const https::Response response = send(std::move(request), name);
    ObjectFacts out;
    out.size = header_size(response);
    out.sha256_metadata =
        response.header("x-ms-meta-" + std::string(compute::cloud::AZURE_METADATA_SHA256_KEY));
    // An unknown size is cached too, as -1, and `size_of` then fails without asking again.
    sizes_[name] = out.size;
    return out;
}

// Empty only when the service gave no usable size; a failed request still throws.
std::optional<std::int64_t> BlobStore::index_size(const std::string& name) {
    const ObjectFacts found = facts(name);
    if (found.size < 0) return std::nullopt;
    return found.size;
}

// A cached size is trusted until `facts` runs again for the same name.
std::int64_t BlobStore::size_of(const std::string& name) {
    const auto known = sizes_.find(name);
    const std::int64_t size = known != sizes_.end() ? known->second : facts(name).size;
    if (size < 0) service_failed("Azure Blob did not report the blob's size");
    return size;
}

// Fetches bytes 0 to `end` - 1 in order. With 4 MiB ranges and an `end` of 10 MiB the pieces are
// 4, 4 and 2 MiB; an `end` of 0 sends nothing.
void BlobStore::read_ranges(const std::string& name, std::uint64_t end, https::Sink& sink) {
    for (std::uint64_t at = 0; at < end;) {
        const std::uint64_t piece = std::min(range_bytes_, end - at);
        https::Request request;
        // Both ends of an HTTP range are inclusive, hence the - 1: a first piece of 4,194,304
        // bytes is `bytes=0-4194303`.
        request.headers = {{"x-ms-range", "bytes=" + std::to_string(at) + "-" + std::to_string(at + piece - 1)},
                           {"x-ms-range-get-content-md5", "true"}};
        // One byte over the asked length shows an over-long answer.
        request.response_cap = static_cast<std::size_t>(piece) + 1;
        request.time_limit = https::transfer_time_limit(piece);
        const https::Response response = send(std::move(request), name);
        // The piece is held in memory, not streamed to the sink, so the sink receives only bytes
        // whose length and MD5 have been checked. It also means a token retry never has to rewind
        // the caller's sink.
        if (response.body.size() != piece) service_failed("Azure Blob returned a range of another length");
        const auto md5 = response.header("content-md5");
        if (!md5 || *md5 != md5_of(response.body)) service_failed("an Azure Blob range failed its MD5 check");
        if (!sink.write(response.body)) throw https::HttpError(https::FailureKind::too_large, 206, std::nullopt);
        at += piece;
    }
}

// A blob longer than `limit` is cut, not refused: with a limit of 10, a 25-byte blob yields its
// first 10 bytes.
std::string BlobStore::read_limited(const std::string& name, std::size_t limit) {
    const std::uint64_t size = static_cast<std::uint64_t>(size_of(name));
    https::MemorySink sink(limit);
    read_ranges(name, std::min<std::uint64_t>(size, limit), sink);
    return std::move(sink.body());
}

void BlobStore::download(const std::string& name, const fs::path& to) {
    // The size is asked before the file is opened, so a failed lookup neither creates nor
    // truncates anything.
    const std::uint64_t size = static_cast<std::uint64_t>(size_of(name));
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw WorkerError(FILE_FAILURE, "cannot create a download file");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    https::FileSink sink(fd, size);
    read_ranges(name, size, sink);
    // Write errors the kernel had deferred show up here, so a normal return means the data was
    // flushed.
    if (::fsync(fd) != 0) throw WorkerError(FILE_FAILURE, "cannot write a download file");
}

// The SHA-256 is stored as metadata under the key that `facts` reads back.
void BlobStore::upload(const std::string& name, const fs::path& from, const std::string& sha256) {
    const std::uint64_t size = fs::file_size(from);
    const std::string metadata = "x-ms-meta-" + std::string(compute::cloud::AZURE_METADATA_SHA256_KEY);
    try {
        if (size <= SINGLE_PUT_LIMIT) {
            https::Request put;
            put.method = "PUT";
            // The file is read once for the MD5 and again for the body. If it changes in between,
            // the service sees a mismatch and rejects the upload.
            put.headers = {{"x-ms-blob-type", "BlockBlob"},
                           {metadata, sha256},
                           {"Content-MD5", file_md5(from, 0, size)},
                           {"If-None-Match", "*"}};
            put.body = https::FileRange{from, 0, size};
            put.time_limit = https::transfer_time_limit(size);
            send(std::move(put), name);
            return;
        }
        std::uint64_t block = BLOCK_BYTES;
        // Enlarges the block when the file would need too many. With 8 MiB blocks and a limit of
        // 4, a 41.5 MiB file would need 6; a quarter is 10.375 MiB, rounded up to 11 MiB, which
        // gives 4 blocks.
        if ((size + block - 1) / block > MOST_BLOCKS) block = ((size + MOST_BLOCKS - 1) / MOST_BLOCKS + CHUNK - 1) / CHUNK * CHUNK;
        std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
        std::uint64_t number = 1;
        for (std::uint64_t offset = 0; offset < size; offset += block, ++number) {
            const std::uint64_t length = std::min(block, size - offset);
            char id[32];
            // Azure requires the block ids of one blob to have equal length, hence the zero
            // padding: block 10 is `000000000000000a`.
            std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(number));
            const std::string encoded = quvela::base64_encode(id);
            https::Request part;
            part.method = "PUT";
            part.headers = {{"Content-MD5", file_md5(from, offset, length)}};
            part.body = https::FileRange{from, offset, length};
            part.time_limit = https::transfer_time_limit(length);
            // Base64 can contain `+`, `/` and `=`, so the id is URI-encoded in the query, while
            // the list holds it as plain Base64. A sent block stays uncommitted and is not part of
            // a readable blob yet.
            send(std::move(part), name, "?comp=block&blockid=" + signing::uri_encode(encoded, false));
            list += "<Latest>" + encoded + "</Latest>";
        }
        list += "</BlockList>";
        https::Request commit;
        commit.method = "PUT";
        // Metadata and the create-only condition belong here, since the commit is what creates the
        // blob. This MD5 covers the XML list, not the file, whose blocks carried their own.
        commit.headers = {{metadata, sha256},
                          {"Content-Type", "application/xml"},
                          {"Content-MD5", md5_of(list)},
                          {"If-None-Match", "*"}};
        // Must follow the headers, whose MD5 is computed from `list` before it is moved away.
        commit.body = std::move(list);
        send(std::move(commit), name, "?comp=blocklist");
    } catch (const https::HttpError& failed) {
        // Create only: a blob already under the name is judged by the
        // verification that follows every upload.
        if (!exists_answer(failed)) throw;
    }
}

std::unique_ptr<ObjectStore> make_store(https::Client& client, const StageLocation& location,
                                        const s3::Environment& environment) {
    // The lambda keeps a reference to the client, which must therefore outlive the store, but its
    // own copy of the environment.
    return std::make_unique<BlobStore>(client, location.account_url, [&client, environment] {
        return managed_identity_token(client, environment);
    }, location);
}

}  // namespace quvela::worker::blob
