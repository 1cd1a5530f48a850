/*
 * Builds the HTTP requests for Cloud Storage, Batch and Cloud Logging and turns their JSON answers
 * into values. Every request passes through one transport, which adds the access token and the
 * labels used in errors. Batch and Logging calls go through a common JSON helper, while storage
 * calls build their own requests, because they carry ranges, raw bytes and generation
 * preconditions. A factory holds the transport and keeps one client per region or project behind a
 * mutex, so clients share their credentials and connections.
 */
#include "compute/cloud/gcp/clients.hpp"

#include <charconv>

#include "compute/cloud/gcp/errors.hpp"
#include "portable/base64.hpp"
#include "portable/json.hpp"
#include "portable/md5.hpp"
#include "sigv4.hpp"
#include "core/uuid.hpp"

namespace quvela::compute::cloud::gcp {

// For "us-central1" this gives "us-central1-batch.googleapis.com". The label lookup below
// recognizes Batch by that suffix, so the two must change together.
std::string batch_host(std::string_view region) { return std::string(region) + "-batch.googleapis.com"; }

namespace {

// How users know the service at `url`'s host.
std::string google_service_label(std::string_view url) {
    // Cuts the URL at the first slash after the scheme, so a bucket or object name that contains a
    // host name cannot decide the label. A URL without a path is used whole.
    const std::string_view host = url.substr(0, url.find('/', url.find("://") + 3));
    if (host.find("-batch.googleapis.com") != std::string_view::npos) return "Google Cloud Batch";
    if (host.find("storage.googleapis.com") != std::string_view::npos) return "Cloud Storage";
    if (host.find("logging.googleapis.com") != std::string_view::npos) return "Cloud Logging";
    return "Google Cloud";
}

}  // namespace

GoogleTransport::GoogleTransport(std::shared_ptr<const https::Client> http,
                                 std::shared_ptr<ApplicationDefaultCredentials> credentials)
    : http_(std::move(http)), credentials_(std::move(credentials)) {}

// Asks the credentials for a token on every send instead of keeping one here. The error reader and
// the service label are filled in only where the caller left them unset.
https::Response GoogleTransport::send(https::Request request) const {
    request.headers.emplace_back("Authorization", "Bearer " + credentials_->access_token());
    if (!request.service_code) request.service_code = google_service_code;
    if (request.service.empty()) request.service = google_service_label(request.url);
    return http_->perform(request);
}

// The scope is the key the factory caches the client under: a region for Batch, a project for
// storage and logging.
GoogleServiceClient::GoogleServiceClient(std::shared_ptr<GoogleTransport> transport, std::string host,
                                         std::string scope)
    : transport_(std::move(transport)), base_url_("https://" + host), scope_(std::move(scope)) {}

// ---- Cloud Storage ----------------------------------------------------------

std::string md5_base64(std::string_view bytes) { return quvela::base64_encode(md5_raw(bytes)); }

// Carries no query and no trailing verb, since callers append their own, such as "/compose" or
// "?alt=media".
std::string object_path(std::string_view bucket, std::string_view name) {
    return "/storage/v1/b/" + signing::uri_encode(bucket, false) + "/o/" + signing::uri_encode(name, false);
}

// Sends a JSON body only if one is given, with its content type. An empty answer becomes an empty
// object, so callers can look up members without a special case; an unreadable one raises the
// parser's own error.
Json GoogleServiceClient::call_json(std::string method, const std::string& target, const std::optional<Json>& body,
                                    https::Repeat repeat) const {
    https::Request request;
    request.method = std::move(method);
    request.url = base_url_ + target;
    request.repeat = repeat;
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = write_json(*body, JsonFormat::compact_utf8());
    }
    const https::Response response = transport_->send(std::move(request));
    if (response.body.empty()) return Json::object();
    return parse_json(response.body);
}

namespace {

// The JSON API writes 64-bit numbers as decimal text.
std::optional<std::int64_t> number_field(const Json& resource, std::string_view key) {
    const Json* value = resource.find(key);
    if (!value) return std::nullopt;
    // Plain JSON integers are accepted as well as decimal text.
    if (value->is_int64()) return value->as_int64();
    if (!value->is_string()) throw RuntimeError("Cloud Storage answered an unreadable " + std::string(key));
    const std::string& text = value->as_string();
    std::int64_t number = 0;
    // from_chars stops at the first character that is no digit, so the end must be compared too:
    // "1048576" is read in full, while "12x" stops early and is refused. Empty text and numbers
    // past 64 bits come back as an error code.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size() || number < 0)
        throw RuntimeError("Cloud Storage answered an unreadable " + std::string(key));
    return number;
}

// Absent fields stay unset, since an answer need not hold them all. Only a resource that is no
// object, or a number that cannot be read, is an error.
GcsObject object_of(const Json& resource) {
    if (!resource.is_object()) throw RuntimeError("Cloud Storage answered an unreadable object resource");
    GcsObject object;
    if (const Json* name = resource.find("name"); name && name->is_string()) object.name = name->as_string();
    object.size = number_field(resource, "size");
    object.generation = number_field(resource, "generation");
    if (const Json* metadata = resource.find("metadata"); metadata && metadata->is_object())
        for (const auto& [key, value] : metadata->as_object())
            if (value.is_string()) object.metadata.emplace(key, value.as_string());
    if (const Json* type = resource.find("contentType"); type && type->is_string())
        object.content_type = type->as_string();
    return object;
}

// Names the operation in the error when the body is not JSON. The request is sent while the
// argument is being evaluated, outside this try, so a refusal by the provider keeps its own error
// type.
Json parsed(const https::Response& response, std::string_view what) {
    try {
        return parse_json(response.body);
    } catch (const Error&) {
        throw RuntimeError("Cloud Storage answered unreadable JSON to " + std::string(what));
    }
}

Json metadata_json(const std::map<std::string, std::string>& metadata) {
    JsonObject members;
    for (const auto& [key, value] : metadata) members.emplace_back(key, Json(value));
    return Json(std::move(members));
}

// Pairs without a value are dropped, and with none left the result is empty. {alt: media} with no
// generation gives "?alt=media"; generation 7 adds "&ifGenerationMatch=7". An empty value is still
// written, as for an empty prefix. Keys are not encoded, so they must be plain names.
std::string query(std::initializer_list<std::pair<std::string_view, std::optional<std::string>>> pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!value) continue;
        out += out.empty() ? "?" : "&";
        out += std::string(key) + "=" + signing::uri_encode(*value, false);
    }
    return out;
}

// Keeps absent apart from zero. A generation match of 0 is a real condition, that no live object
// has the name, and must reach the URL.
std::optional<std::string> text_of(std::optional<std::int64_t> number) {
    if (!number) return std::nullopt;
    return std::to_string(*number);
}

}  // namespace

// Sends the object's resource and its bytes in one multipart request, so metadata and content
// appear together or not at all.
GcsObject StorageClient::insert(const std::string& bucket, const GcsUpload& upload) const {
    // Cloud Storage compares this hash with the bytes it received and refuses the upload if they
    // differ.
    JsonObject resource{{"name", Json(upload.name)}, {"md5Hash", Json(upload.md5_base64)}};
    if (!upload.metadata.empty()) resource.emplace_back("metadata", metadata_json(upload.metadata));
    if (upload.content_type) resource.emplace_back("contentType", Json(*upload.content_type));
    // A boundary no body holds by chance.
    const std::string boundary = "quvela-" + Uuid::random_v4().str();
    // The first part describes the object and the second opens its content. The blank line after
    // each part's headers is required, and the object's bytes follow the last one directly.
    const std::string before = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                               write_json(Json(std::move(resource)), JsonFormat::compact_utf8()) + "\r\n--" +
                               boundary + "\r\nContent-Type: " +
                               upload.content_type.value_or("application/octet-stream") + "\r\n\r\n";
    // The leading line break belongs to the delimiter by the multipart rules, so it does not
    // become part of the object.
    const std::string after = "\r\n--" + boundary + "--\r\n";
    https::Request request;
    request.method = "POST";
    request.url = base_url() + "/upload/storage/v1/b/" + signing::uri_encode(bucket, false) + "/o" +
                  query({{"uploadType", "multipart"}, {"ifGenerationMatch", text_of(upload.if_generation_match)}});
    request.headers = {{"Content-Type", "multipart/related; boundary=" + boundary}};
    if (const auto* text = std::get_if<std::string>(&upload.body)) {
        request.body = before + *text + after;
    } else {
        // The file's bytes are not read into a string here; the framing travels with the range and
        // is sent around it.
        https::FileRange range = std::get<https::FileRange>(upload.body);
        range.before = before;
        range.after = after;
        request.body = std::move(range);
    }
    // A create-only write may be sent again: a repeat meets its own object.
    if (upload.if_generation_match) request.repeat = https::Repeat::safe;
    return object_of(parsed(transport().send(std::move(request)), "an upload"));
}

// Without alt=media the service answers with the object's description, not its bytes.
GcsObject StorageClient::get_metadata(const std::string& bucket, const std::string& name) const {
    https::Request request;
    request.url = base_url() + object_path(bucket, name);
    return object_of(parsed(transport().send(std::move(request)), "an object read"));
}

// Reads exactly `length` bytes from `offset`. Giving the same generation to several calls makes
// sure that the pieces come from one version of the object.
std::string StorageClient::read_range(const std::string& bucket, const std::string& name, std::int64_t offset,
                                      std::int64_t length, std::optional<std::int64_t> if_generation_match) const {
    // HTTP ranges include their last byte, so a length of zero cannot be written as one: offset 10
    // would give "bytes=10-9".
    if (length <= 0) return {};
    https::Request request;
    request.url = base_url() + object_path(bucket, name) +
                  query({{"alt", "media"}, {"ifGenerationMatch", text_of(if_generation_match)}});
    // The last byte is included, hence the minus one: offset 100 and length 50 ask for
    // bytes=100-149.
    request.headers = {{"Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1)}};
    // One byte over the asked length shows an over-long answer.
    request.response_cap = static_cast<std::size_t>(length) + 1;
    std::string body = transport().send(std::move(request)).body;
    // A short answer is refused as well as a long one. A range that runs past the object's end
    // therefore fails, and callers must clip it to the known size first.
    if (body.size() != static_cast<std::size_t>(length))
        throw RuntimeError("Cloud Storage answered a range of another length");
    return body;
}

// Sends no generation condition, unlike the ranged read, so it reads whichever version is current.
std::string StorageClient::read(const std::string& bucket, const std::string& name, https::Sink* sink,
                                std::size_t cap) const {
    https::Request request;
    request.url = base_url() + object_path(bucket, name) + "?alt=media";
    request.sink = sink;
    request.response_cap = cap;
    return transport().send(std::move(request)).body;
}

// Joins the sources in the order given. The condition guards the destination, while each source
// carries its own.
GcsObject StorageClient::compose(const std::string& bucket, const std::string& destination,
                                 const std::vector<GcsComposeSource>& sources,
                                 const std::map<std::string, std::string>& metadata,
                                 std::optional<std::int64_t> if_generation_match) const {
    JsonArray listed;
    // Every source is pinned to the generation the caller saw, so a part replaced in the meantime
    // makes the request fail rather than slip other bytes in. Generations are written as text, the
    // way this API writes 64-bit numbers.
    for (const auto& source : sources)
        listed.push_back(Json::object(
            {{"name", Json(source.name)},
             {"generation", Json(std::to_string(source.generation))},
             {"objectPreconditions", Json::object({{"ifGenerationMatch", Json(std::to_string(source.generation))}})}}));
    const Json body = Json::object({{"sourceObjects", Json(std::move(listed))},
                                    {"destination", Json::object({{"metadata", metadata_json(metadata)}})}});
    https::Request request;
    request.method = "POST";
    request.url = base_url() + object_path(bucket, destination) + "/compose" +
                  query({{"ifGenerationMatch", text_of(if_generation_match)}});
    request.headers = {{"Content-Type", "application/json"}};
    request.body = write_json(body, JsonFormat::compact_utf8());
    if (if_generation_match) request.repeat = https::Repeat::safe;
    return object_of(parsed(transport().send(std::move(request)), "a compose"));
}

// Gives one page. To read a whole listing, pass each page's next_page_token to the next call until
// it is unset.
GcsObjectsPage StorageClient::list(const std::string& bucket, const std::string& prefix,
                                   const std::optional<std::string>& page_token,
                                   std::optional<int> max_results) const {
    https::Request request;
    const std::optional<std::string> most = max_results ? std::optional(std::to_string(*max_results)) : std::nullopt;
    request.url = base_url() + "/storage/v1/b/" + signing::uri_encode(bucket, false) + "/o" +
                  query({{"prefix", prefix}, {"pageToken", page_token}, {"maxResults", most}});
    const Json answer = parsed(transport().send(std::move(request)), "a listing");
    GcsObjectsPage page;
    // A page without items is an empty page, not an error.
    if (const Json* items = answer.find("items"); items && items->is_array())
        for (const Json& item : items->as_array()) page.items.push_back(object_of(item));
    // An empty token counts as none, so a caller's loop ends instead of starting again at the
    // first page.
    if (const Json* token = answer.find("nextPageToken"); token && token->is_string() && !token->as_string().empty())
        page.next_page_token = token->as_string();
    return page;
}

// With a generation given, an object that was replaced since the caller looked at it is left in
// place. The body of the answer is not read.
void StorageClient::remove(const std::string& bucket, const std::string& name,
                           std::optional<std::int64_t> if_generation_match) const {
    https::Request request;
    request.method = "DELETE";
    request.url = base_url() + object_path(bucket, name) + query({{"ifGenerationMatch", text_of(if_generation_match)}});
    transport().send(std::move(request));
}

namespace {

std::string query_value(std::string_view value) { return signing::uri_encode(value, false); }

}  // namespace

// The job and request ids are encoded, but `parent` goes into the path as it is and must already
// be a full resource path. The transport is told not to repeat the request; a caller that tries
// again should pass the same request id, by which the service recognizes a duplicate.
Json BatchClient::create_job(const std::string& parent, const std::string& job_id, const std::string& request_id,
                             const Json& job) const {
    return call_json("POST", "/v1/" + parent + "/jobs?jobId=" + query_value(job_id) +
                                 "&requestId=" + query_value(request_id),
                     job, https::Repeat::never);
}

Json BatchClient::get_job(const std::string& name) const { return call_json("GET", "/v1/" + name, std::nullopt); }

Json BatchClient::list_jobs(const std::string& parent, int page_size) const {
    return call_json("GET", "/v1/" + parent + "/jobs?pageSize=" + std::to_string(page_size), std::nullopt);
}

Json BatchClient::cancel_job(const std::string& name) const {
    // The verb follows the name after a colon, and the body is an empty object. The service
    // answers with a long-running operation, whose name get_operation takes.
    return call_json("POST", "/v1/" + name + ":cancel", Json::object());
}

Json BatchClient::delete_job(const std::string& name) const {
    return call_json("DELETE", "/v1/" + name, std::nullopt);
}

Json BatchClient::get_operation(const std::string& name) const {
    return call_json("GET", "/v1/" + name, std::nullopt);
}

// A POST that only reads, so sending it again changes nothing and repeats are allowed.
Json LoggingClient::list_entries(const Json& request) const {
    return call_json("POST", "/v2/entries:list", request, https::Repeat::safe);
}

// The HTTP client goes to both the transport and the credentials, so it is copied, not moved. The
// one credentials object made here serves every client of this factory.
GoogleCloudClientFactory::GoogleCloudClientFactory(std::shared_ptr<const https::Client> http,
                                                   CredentialEnvironment environment)
    : transport_(std::make_shared<GoogleTransport>(
          http, std::make_shared<ApplicationDefaultCredentials>(http, std::move(environment)))) {}

namespace {

// The caller must hold the factory's mutex, since looking up a key may insert it. The host is used
// only when the client is first made, so a key must stand for the same host each time.
template <typename C>
std::shared_ptr<C> cached_client(std::map<std::string, std::shared_ptr<C>>& cache, const std::string& key,
                                 const std::shared_ptr<GoogleTransport>& transport, std::string host) {
    auto& slot = cache[key];
    if (!slot) slot = std::make_shared<C>(transport, std::move(host), key);
    return slot;
}

}  // namespace

// Batch has a host for each region, so the region is the key; profiles of different projects in
// one region share a client.
std::shared_ptr<BatchClient> GoogleCloudClientFactory::batch(const GcpBatchProfileConfig& profile) {
    std::lock_guard lock(mutex_);
    return cached_client(batch_, profile.region, transport_, batch_host(profile.region));
}

// The host is the same for all projects, so the key only separates clients by project.
std::shared_ptr<StorageClient> GoogleCloudClientFactory::storage(const GcpBatchProfileConfig& profile) {
    std::lock_guard lock(mutex_);
    return cached_client(storage_, profile.project_id, transport_, std::string(STORAGE_HOST));
}

std::shared_ptr<LoggingClient> GoogleCloudClientFactory::logging(const GcpBatchProfileConfig& profile) {
    std::lock_guard lock(mutex_);
    return cached_client(logging_, profile.project_id, transport_, std::string(LOGGING_HOST));
}

// Takes the lock as well, because another thread may be adding a client while the maps are
// counted.
std::size_t GoogleCloudClientFactory::cached() const {
    std::lock_guard lock(mutex_);
    return batch_.size() + storage_.size() + logging_.size();
}

}  // namespace quvela::compute::cloud::gcp
