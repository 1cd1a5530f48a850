/*
 * Reads and writes the worker's stage objects in Cloud Storage over the JSON API, with a bearer
 * token from the instance's metadata server. Storage requests go through send, which adds the
 * token and, on a 401, takes a new one and tries a second time. facts reads an object's resource
 * and leaves its size in sizes_, from which download takes its byte limit, so facts or index_size
 * has to run first for that limit to hold. Downloaded bytes are compared with the MD5 the service
 * reports, and uploads create an object or accept the one already there.
 */
#include "gcs_store.hpp"

#include <array>
#include <fstream>
#include <memory>
#include <random>

#include "codec.hpp"
#include "portable/base64.hpp"
#include "portable/error_kinds.hpp"
#include "portable/json.hpp"
#include "portable/md5.hpp"
#include "sigv4.hpp"

namespace quvela::worker::gcs {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t CHUNK = 1024 * 1024;
constexpr std::chrono::milliseconds METADATA_CONNECT_TIMEOUT = 2s;
constexpr std::size_t METADATA_REPLY_CAP = 65536;

[[noreturn]] void service_failed(const std::string& message) { throw WorkerError(SERVICE_ERROR, message); }

// The status name of a Google error ({"error": {"status": "NOT_FOUND"}}).
std::optional<std::string> google_code(long, const https::Headers&, std::string_view body) {
    // An error body may be HTML or cut short, so a parse failure only means that no name is known.
    // The caller then has the HTTP status left: {"error": {"code": 412}} gives nothing here, and
    // already_exists goes by the 412.
    try {
        const Json answer = parse_json_text(body);
        const Json* error = answer.is_object() ? answer.find("error") : nullptr;
        const Json* status = error && error->is_object() ? error->find("status") : nullptr;
        if (status && status->is_string()) return status->as_string();
    } catch (const WorkerError&) {
    }
    return std::nullopt;
}

// The Base64 MD5 of the file's bytes, read in 1 MiB chunks.
std::string file_md5(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WorkerError(FILE_FAILURE, "cannot read a file to check");
    Md5 md5;
    std::string buffer(CHUNK, '\0');
    // The last read comes up short and sets both eof and fail, yet gcount still tells how many
    // bytes it got, so they are hashed before the loop ends. A file of 2.5 MiB takes three reads;
    // one of exactly 1 MiB takes two, the second with 0 bytes.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        md5.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (!in.eof()) throw WorkerError(FILE_FAILURE, "cannot read a file to check");
    return quvela::base64_encode(md5.raw());
}

// "md5=..." of an X-Goog-Hash header, when it holds one.
std::optional<std::string> reported_md5(const https::Response& response) {
    for (const auto& [name, value] : response.headers) {
        if (name != "x-goog-hash") continue;
        std::size_t start = 0;
        // One value can list several hashes. For "crc32c=AAAA==, md5=BBBB==" the comma is at 13,
        // the next item starts at 14, loses its space and gives "BBBB=="; the last item sets start
        // past size() and ends the loop.
        while (start <= value.size()) {
            std::size_t end = value.find(',', start);
            if (end == std::string::npos) end = value.size();
            std::string item = value.substr(start, end - start);
            while (!item.empty() && item.front() == ' ') item.erase(0, 1);
            if (item.starts_with("md5=")) return item.substr(4);
            start = end + 1;
        }
    }
    return std::nullopt;
}

std::string json_quoted(std::string_view text) {
    std::string out;
    try {
        append_json_string(out, text, JsonFormat::compact_utf8());
    } catch (const ValueError&) {
        refuse("cloud object name is not valid UTF-8");
    }
    return out;
}

const std::string* member_text(const Json& object, std::string_view key) {
    const Json* value = object.find(key);
    if (!value || !value->is_string()) return nullptr;
    return &value->as_string();
}

}  // namespace

std::string metadata_token(https::Client& client, const Environment& environment) {
    return metadata_token_expiring(client, environment).value;
}

Expiring<std::string> metadata_token_expiring(https::Client& client, const Environment& environment) {
    std::string host = environment("GCE_METADATA_HOST").value_or("");
    if (host.empty()) host = std::string(METADATA_HOST);
    // A host, or host:port, and nothing that would reach another path.
    if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") !=
        std::string::npos)
        throw WorkerError(NO_CREDENTIALS, "GCE_METADATA_HOST is not a host name");
    https::Request request;
    request.url = "http://" + host + std::string(TOKEN_PATH);
    request.headers = {{"Metadata-Flavor", "Google"}};
    request.connect_timeout = METADATA_CONNECT_TIMEOUT;
    request.stall_timeout = 5s;
    request.response_cap = METADATA_REPLY_CAP;
    request.time_limit = https::METADATA_TIME_LIMIT;
    // Taken before the request, so the delay of the answer can only make the end too early, not
    // too late: asked at 12:00:00 and answered at 12:00:02 with 3600, the token ends at 13:00:00.
    const auto asked = std::chrono::system_clock::now();
    https::Response response;
    try {
        response = client.perform(request);
    } catch (const https::HttpError&) {
        throw WorkerError(NO_CREDENTIALS, "the metadata server gave no token");
    }
    // An absent header compares unequal too, so a proxy or other web server at this address is
    // turned away before its body is parsed.
    if (response.header("metadata-flavor") != std::optional<std::string>("Google"))
        throw WorkerError(NO_CREDENTIALS, "the metadata server did not answer as one");
    Json answer;
    try {
        answer = parse_json_text(response.body);
    } catch (const WorkerError&) {
        throw WorkerError(NO_CREDENTIALS, "the metadata server answered unreadable JSON");
    }
    const std::string* token = answer.is_object() ? member_text(answer, "access_token") : nullptr;
    // The token goes into a header line.
    if (!token || token->empty() || token->find_first_of("\r\n") != std::string::npos)
        throw WorkerError(NO_CREDENTIALS, "the metadata server answered without a token");
    Expiring<std::string> out{*token, std::nullopt};
    // Seconds from when it was asked for; without them the service's
    // refusal shows the end.
    if (const Json* lifetime = answer.find("expires_in"))
        if (lifetime->is_int64() && lifetime->as_int64() >= 0)
            out.expires = asked + std::chrono::seconds(lifetime->as_int64());
    return out;
}

bool already_exists(const https::HttpError& error) {
    if (const auto& code = error.service_code(); code && (*code == "ALREADY_EXISTS" || *code == "PRECONDITION_FAILED"))
        return true;
    return error.status() == 409 || error.status() == 412;
}

// The source hands out the same text each time and states no end, so a 401 leads to one more try
// with an unchanged token and then to the error.
GcsStore::GcsStore(https::Client& client, std::string token, std::string bucket)
    : GcsStore(client, [token = std::move(token)] { return Expiring<std::string>{token, std::nullopt}; },
               std::move(bucket)) {}

GcsStore::GcsStore(https::Client& client, Renewing<std::string>::Source source, std::string bucket)
    : client_(client), token_(std::move(source)), bucket_(std::move(bucket)) {
    if (bucket_.empty() || bucket_.size() > 222 ||
        bucket_.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") != std::string::npos)
        refuse("GCS bucket name is invalid");
}

https::Response GcsStore::send(https::Request request) {
    request.service_code = google_code;
    request.headers.emplace_back("Authorization", "Bearer " + token_.current());
    try {
        return client_.perform(request);
    } catch (const https::HttpError& failed) {
        // 401: the token is not (or no longer) good; a fresh one once.
        if (failed.status() != 401) throw;
        // The refused try may have touched the sink, so it has to start over before a second body
        // goes in; if it can't, the 401 stands.
        if (request.sink && !request.sink->restart()) throw;
    }
    // Authorization was appended last, so back() is that header; adding another after it would
    // break this.
    request.headers.back().second = "Bearer " + token_.renew();
    return client_.perform(request);
}

std::string GcsStore::object_url(const std::string& name) const {
    // The API takes the object name as one path segment, so "a/b" must go out as "a%2Fb".
    return "https://" + std::string(STORAGE_HOST) + "/storage/v1/b/" + bucket_ + "/o/" + signing::uri_encode(name, false);
}

std::optional<std::int64_t> GcsStore::index_size(const std::string& name) {
    const ObjectFacts found = facts(name);
    if (found.size < 0) return std::nullopt;
    return found.size;
}

std::string GcsStore::read_limited(const std::string& name, std::size_t limit) {
    https::Request request;
    request.url = object_url(name) + "?alt=media";
    request.response_cap = limit;
    request.time_limit = https::transfer_time_limit(limit);
    https::Response response = send(std::move(request));
    // The service reports no MD5 for composite objects, and then the body is returned without this
    // comparison.
    if (const auto md5 = reported_md5(response)) {
        if (quvela::base64_encode(md5_raw(response.body)) != *md5)
            service_failed("a Cloud Storage download failed its MD5 check");
    }
    return std::move(response.body);
}

ObjectFacts GcsStore::facts(const std::string& name) {
    https::Request request;
    request.url = object_url(name);
    request.time_limit = https::METADATA_TIME_LIMIT;
    const https::Response response = send(std::move(request));
    const Json resource = parse_json_text(response.body);
    if (!resource.is_object()) service_failed("Cloud Storage answered an unreadable object resource");
    // With at most 18 digits the largest value is 999999999999999999, which fits in 64 bits, so
    // stoll cannot throw.
    ObjectFacts out;
    // The JSON API writes sizes as decimal text.
    if (const std::string* size = member_text(resource, "size");
        size && !size->empty() && size->size() <= 18 && size->find_first_not_of("0123456789") == std::string::npos)
        out.size = std::stoll(*size);
    if (const Json* metadata = resource.find("metadata"); metadata && metadata->is_object())
        if (const std::string* digest = member_text(*metadata, "quvela-sha256")) out.sha256_metadata = *digest;
    sizes_[name] = out.size;
    return out;
}

void GcsStore::download(const std::string& name, const fs::path& to) {
    // The object is the size its metadata reported; a longer body is
    // refused while it arrives rather than filling the disk.
    const auto known = sizes_.find(name);
    // A recorded size of 5000 gives a cap of 5000 bytes; a name that facts has not seen, or one
    // with a negative size, gets no real limit.
    const std::uint64_t cap = known != sizes_.end() && known->second >= 0 ? static_cast<std::uint64_t>(known->second)
                                                                           : UINT64_MAX;
    std::optional<std::string> md5;
    https::receive_file(to, cap, [&](https::Sink& sink) {
        https::Request request;
        request.url = object_url(name) + "?alt=media";
        request.sink = &sink;
        request.time_limit = https::transfer_time_limit(cap);
        md5 = reported_md5(send(std::move(request)));
    });
    if (md5 && file_md5(to) != *md5) service_failed("a Cloud Storage download failed its MD5 check");
}

void GcsStore::upload(const std::string& name, const fs::path& from, const std::string& sha256) {
    // The file is read for its size, for its MD5 and again for the body, so it must not change
    // until the upload returns.
    const std::uint64_t size = fs::file_size(from);
    std::random_device random;
    // Each number has up to 10 digits, so the boundary is at most 7 + 40 = 47 characters, below
    // MIME's limit of 70, and its chance of turning up in the file is negligible.
    const std::string boundary = "quvela-" + std::to_string(random()) + std::to_string(random()) +
                                 std::to_string(random()) + std::to_string(random());
    // Cloud Storage compares md5Hash with the bytes it receives and refuses a body that was
    // damaged on the way. The sha256 is only stored, for facts to return later.
    const std::string resource = "{\"name\":" + json_quoted(name) + ",\"md5Hash\":\"" + file_md5(from) +
                                 "\",\"metadata\":{\"quvela-sha256\":" + json_quoted(sha256) + "}}";
    https::Request request;
    request.method = "POST";
    // Generation 0 stands for no live object, so the write succeeds only where the name is free.
    request.url = "https://" + std::string(STORAGE_HOST) + "/upload/storage/v1/b/" + bucket_ +
                  "/o?uploadType=multipart&ifGenerationMatch=0";
    request.headers = {{"Content-Type", "multipart/related; boundary=" + boundary}};
    request.body = https::FileRange(from, 0, size,
                                    "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                                        resource + "\r\n--" + boundary +
                                        "\r\nContent-Type: application/octet-stream\r\n\r\n",
                                    "\r\n--" + boundary + "--\r\n");
    // Create-only: a repeat meets the object it wrote.
    request.repeat = https::Repeat::safe;
    request.time_limit = https::transfer_time_limit(size);
    try {
        send(std::move(request));
    } catch (const https::HttpError& error) {
        // Written before (by this run's lost answer or an earlier run): the
        // metadata check after the upload decides.
        if (!already_exists(error)) throw;
    }
}

std::unique_ptr<ObjectStore> make_store(https::Client& client, const StageLocation& location,
                                        const Environment& environment) {
    // The environment is copied because the store calls the source long after this returns. The
    // client is held by reference and must outlive the store.
    Renewing<std::string>::Source source = [&client, environment] {
        return metadata_token_expiring(client, environment);
    };
    return std::make_unique<GcsStore>(client, std::move(source), location.bucket);
}

}  // namespace quvela::worker::gcs
