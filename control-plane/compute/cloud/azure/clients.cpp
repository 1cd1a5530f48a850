/*
 * Carries Blob and Batch calls to Azure over one authenticated transport. The service clients
 * build requests and read the answers, adding the token scope of their service; AzureTransport
 * attaches the bearer token and renews it once when it is refused. The factory shares one
 * transport and one lazily made credential among its clients and caches a client per account
 * address. Blob content is guarded by MD5 in both directions, and XML answers are turned into
 * plain structures. Two separate mutexes guard the client caches and the credential.
 */
#include "compute/cloud/azure/clients.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <ctime>
#include <pugixml.hpp>

#include "compute/cloud/azure/errors.hpp"
#include "core/errors.hpp"
#include "portable/endpoints.hpp"
#include "core/files.hpp"
#include "portable/base64.hpp"
#include "portable/encoding.hpp"
#include "portable/md5.hpp"
#include "sigv4.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::azure {
namespace {

constexpr std::size_t READ_CHUNK = 1024 * 1024;

// Returns the 16 raw digest bytes; callers apply Base64 for the header. A string is hashed
// directly, while a file range is read piece by piece, so a large upload needs only one buffer of
// READ_CHUNK bytes.
std::string md5_of(const BlobBody& body) {
    if (const auto* text = std::get_if<std::string>(&body)) return md5_raw(*text);
    const auto& range = std::get<https::FileRange>(body);
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so a link is
    // not hashed in place of a regular path.
    files::Fd fd(::open(range.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) throw FileError("cannot open a file to upload to Azure Blob");
    Md5 md5;
    std::string buffer(READ_CHUNK, '\0');
    // Progress follows the bytes really read, so short reads are fine. A range of 2.5 MiB takes at
    // least three reads, with the last asking for the remaining half.
    for (std::uint64_t done = 0; done < range.length;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, range.length - done));
        const ssize_t got = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(range.offset + done));
        // A read interrupted by a signal has consumed nothing and is repeated at the same offset.
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before the promised range did. Going on would loop without
        // progress.
        if (got <= 0) throw FileError("a file to upload to Azure Blob ended early");
        md5.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        done += static_cast<std::uint64_t>(got);
    }
    return md5.raw();
}

https::Headers metadata_headers(const std::map<std::string, std::string>& metadata) {
    https::Headers out;
    for (const auto& [name, value] : metadata) out.emplace_back("x-ms-meta-" + name, value);
    return out;
}

// Malformed XML throws instead of giving an empty document, which the callers would take for an
// empty listing or block list.
pugi::xml_document parse_xml(std::string_view body, std::string_view what) {
    pugi::xml_document document;
    const auto result = document.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype);
    if (!result) throw RuntimeError("Azure Blob answered unreadable XML for " + std::string(what));
    return document;
}

// Accepts 1 to 18 decimal digits and answers -1 for anything else, including an empty string, a
// sign or a space. The largest 18-digit number fits in 64 bits, so stoll() cannot overflow. The -1
// matches no real size, so an unreadable size fails later comparisons.
std::int64_t whole_number(const char* text) {
    const std::string_view value(text);
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    return std::stoll(std::string(value));
}

void add_query(std::string& url, std::string_view name, std::string_view value) {
    // The first parameter needs a question mark and later ones an ampersand: a URL ending in
    // ?comp=block gains &blockid=... while a bare one would gain ?blockid=...
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += std::string(name) + "=" + encoding::uri_encode(value, false);
}

}  // namespace

namespace {

// How users know the service at `url`'s host.
std::string azure_service_label(std::string_view url) {
    // Cutting at the first slash after the scheme keeps a domain that appears only in the path or
    // query from deciding the label. The scheme stays in the text but does not affect the search.
    const std::string_view host = url.substr(0, url.find('/', url.find("://") + 3));
    auto under = [&](std::string_view domain) {
        const std::size_t at = host.find(domain);
        // The preceding dot ensures a whole label boundary, so a host whose name merely ends in
        // the same letters as the domain does not match.
        return at != std::string_view::npos && at > 0 && host[at - 1] == '.';
    };
    if (under(endpoints::AZURE_BATCH_ENDPOINT_DOMAIN)) return "Azure Batch";
    if (under(endpoints::AZURE_BLOB_ENDPOINT_DOMAIN)) return "Azure Blob Storage";
    return "Azure";
}

}  // namespace

AzureTransport::AzureTransport(std::shared_ptr<const https::Client> http,
                               std::function<std::shared_ptr<EntraCredential>()> credential)
    : http_(std::move(http)), credential_(std::move(credential)) {}

// Performs the request with a token for the given scope and repeats it at most once, with a
// renewed token, when the first was refused. Other provider errors reach the caller unchanged.
https::Response AzureTransport::send(https::Request request, std::string_view scope) const {
    // Both defaults apply only where the caller set nothing, so a request can bring its own
    // error-code reader or service label.
    if (!request.service_code) request.service_code = azure_service_code;
    if (request.service.empty()) request.service = azure_service_label(request.url);
    const auto credential = credential_();
    // Remembers where the caller's headers end, so a refused Authorization header can be cut off
    // again.
    const std::size_t plain_headers = request.headers.size();
    request.headers.emplace_back("Authorization", "Bearer " + credential->access_token(scope));
    try {
        // The request is not moved here, because the second attempt below needs it whole.
        return http_->perform(request);
    } catch (const https::ProviderHttpError& failed) {
        // A token refused as expired (revoked early, or a clock that
        // disagrees) is taken again once; a reply that went to a sink
        // cannot be asked for twice.
        const auto& code = failed.service_code();
        // A 401 is enough by itself. A 403 may also mean that a valid token lacks permission,
        // which a new token would not cure, so it counts only with one of the two authentication
        // codes.
        const bool token_refused =
            failed.status() == 401 ||
            (failed.status() == 403 && code && (*code == "AuthenticationFailed" || *code == "InvalidAuthenticationInfo"));
        if (!token_refused || request.sink) throw;
    }
    // Drops the old Authorization header; without this the repeat would carry both tokens. With
    // four caller headers, the list goes from five back to four before the new one is added.
    request.headers.resize(plain_headers);
    request.headers.emplace_back("Authorization", "Bearer " + credential->renewed_token(scope));
    // This call is outside the try block, so a second refusal goes to the caller and cannot cause
    // a loop.
    return http_->perform(request);
}

BlobServiceClient::BlobServiceClient(std::shared_ptr<AzureTransport> transport, std::string account_url)
    : transport_(std::move(transport)), account_url_(std::move(account_url)) {}

// An empty name gives the address of the container itself, which creating and listing use.
// Container names are inserted as they are; only the blob name is encoded.
std::string BlobServiceClient::blob_url(const std::string& container, const std::string& name) const {
    return account_url_ + "/" + container + (name.empty() ? "" : "/" + encoding::uri_encode(name, true));
}

// Adds the version and date headers that Blob Storage expects. They are set before the transport
// takes over, so a repeat with a renewed token sends the same date.
https::Response BlobServiceClient::send(https::Request request) const {
    request.headers.emplace_back("x-ms-version", std::string(STORAGE_API_VERSION));
    request.headers.emplace_back("x-ms-date", encoding::http_date(std::chrono::system_clock::now()));
    return transport_->send(std::move(request), STORAGE_SCOPE);
}

void BlobServiceClient::create_container(const std::string& container) const {
    https::Request request;
    request.method = "PUT";
    request.url = blob_url(container, "") + "?restype=container";
    request.body = std::string();
    send(std::move(request));
}

// Uploads a whole blob in one request. With if_none_match an existing name is refused rather than
// replaced; without it the put overwrites.
void BlobServiceClient::put_blob(const std::string& container, const std::string& name, BlobBody body,
                                 const std::map<std::string, std::string>& metadata, bool if_none_match) const {
    https::Request request;
    request.method = "PUT";
    request.url = blob_url(container, name);
    request.headers = metadata_headers(metadata);
    request.headers.emplace_back("x-ms-blob-type", "BlockBlob");
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    // The hash must be taken before the body is moved into the request a few lines down. The
    // service compares it with what arrived and rejects damaged content.
    request.headers.emplace_back("Content-MD5", quvela::base64_encode(md5_of(body)));
    if (if_none_match) {
        request.headers.emplace_back("If-None-Match", "*");
        // A repeat after a lost reply meets its own blob and is judged by
        // its content, like any existing name.
        request.repeat = https::Repeat::safe;
    }
    std::visit([&request](auto& value) { request.body = std::move(value); }, body);
    send(std::move(request));
}

// Stages one block without making it visible; put_block_list() does that. A given content_md5 must
// be the raw digest, since it is encoded here, and it saves hashing the body again.
void BlobServiceClient::put_block(const std::string& container, const std::string& name, const std::string& block_id,
                                  BlobBody body, std::optional<std::string> content_md5) const {
    https::Request request;
    request.method = "PUT";
    request.url = blob_url(container, name) + "?comp=block";
    // Base64 of a 16-character id ends in two equals signs, so the value also passes through the
    // query encoding of add_query().
    add_query(request.url, "blockid", quvela::base64_encode(block_id));
    request.headers = {{"Content-MD5", quvela::base64_encode(content_md5 ? *content_md5 : md5_of(body))}};
    std::visit([&request](auto& value) { request.body = std::move(value); }, body);
    send(std::move(request));
}

// Commits staged blocks as the blob's content, in the order of block_ids. Metadata is given here
// because blocks cannot carry any. With if_none_match the commit fails if the name already has a
// committed blob.
void BlobServiceClient::put_block_list(const std::string& container, const std::string& name,
                                       const std::vector<std::string>& block_ids,
                                       const std::map<std::string, std::string>& metadata, bool if_none_match) const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // Latest tells the service to take the uncommitted block of that id if there is one, and the
    // committed one otherwise. The ids must be encoded just as in put_block().
    for (const auto& id : block_ids) xml += "<Latest>" + quvela::base64_encode(id) + "</Latest>";
    xml += "</BlockList>";
    https::Request request;
    request.method = "PUT";
    request.url = blob_url(container, name) + "?comp=blocklist";
    request.headers = metadata_headers(metadata);
    request.headers.emplace_back("Content-Type", "application/xml");
    request.headers.emplace_back("Content-MD5", quvela::base64_encode(md5_raw(xml)));
    if (if_none_match) {
        request.headers.emplace_back("If-None-Match", "*");
        request.repeat = https::Repeat::safe;
    }
    request.body = std::move(xml);
    send(std::move(request));
}

// Returns block sizes keyed by decoded id, committed and uncommitted apart, so callers can look up
// the same text they passed to put_block().
BlockList BlobServiceClient::get_block_list(const std::string& container, const std::string& name) const {
    https::Request request;
    request.url = blob_url(container, name) + "?comp=blocklist&blocklisttype=all";
    const https::Response response = send(std::move(request));
    const pugi::xml_document document = parse_xml(response.body, "a block list");
    BlockList out;
    const pugi::xml_node root = document.child("BlockList");
    // Both sections have the same layout, so one loop reads them, each into the map its pointer
    // names.
    for (const auto& [section, into] : {std::pair{"CommittedBlocks", &out.committed},
                                        std::pair{"UncommittedBlocks", &out.uncommitted}}) {
        for (const pugi::xml_node block : root.child(section).children("Block")) {
            const auto id = base64_decode(block.child_value("Name"));
            // A block of another writer's naming is not one of ours.
            if (!id) continue;
            (*into)[*id] = whole_number(block.child_value("Size"));
        }
    }
    return out;
}

// Uses HEAD, so size, ETag and metadata arrive as headers without the content. A missing blob
// surfaces as a provider error, not as empty properties.
BlobProperties BlobServiceClient::get_properties(const std::string& container, const std::string& name) const {
    https::Request request;
    request.method = "HEAD";
    request.url = blob_url(container, name);
    const https::Response response = send(std::move(request));
    BlobProperties out;
    if (const auto length = response.header("content-length")) out.size = whole_number(length->c_str());
    out.etag = response.header("etag");
    // The prefix x-ms-meta- is 10 characters long, so x-ms-meta-color is stored as color. This
    // relies on header names being in lower case.
    for (const auto& [header, value] : response.headers)
        if (header.starts_with("x-ms-meta-")) out.metadata.emplace(header.substr(10), value);
    return out;
}

// Returns exactly the requested bytes or throws. The range is fetched in pieces because Azure
// supplies an MD5 only for ranges up to a fixed size: a request of two and a half times that limit
// takes three calls. A length of zero sends nothing and returns an empty string.
std::string BlobServiceClient::get_range(const std::string& container, const std::string& name, std::int64_t offset,
                                         std::int64_t length) const {
    std::string out;
    for (std::int64_t at = offset; at < offset + length;) {
        const std::int64_t piece = std::min(MAX_MD5_RANGE_BYTES, offset + length - at);
        https::Request request;
        request.url = blob_url(container, name);
        // The end is inclusive: at 0 with a piece of 100 asks for bytes=0-99.
        request.headers = {{"x-ms-range", "bytes=" + std::to_string(at) + "-" + std::to_string(at + piece - 1)},
                           {"x-ms-range-get-content-md5", "true"}};
        // One byte over the asked length shows an over-long answer.
        request.response_cap = static_cast<std::size_t>(piece) + 1;
        const https::Response response = send(std::move(request));
        // A missing checksum is treated like a wrong one, so unchecked bytes are not returned.
        const auto md5 = response.header("content-md5");
        if (!md5 || *md5 != quvela::base64_encode(md5_raw(response.body)))
            throw ValueError("Azure Blob range failed its MD5 check");
        // The MD5 only proves that the body arrived as sent. A range reaching past the end of the
        // blob can be shorter and still match, and this test refuses it.
        if (static_cast<std::int64_t>(response.body.size()) != piece)
            throw ValueError("Azure Blob returned a range of another length");
        out += response.body;
        at += piece;
    }
    return out;
}

// Fetches one page of a listing. The caller passes next_marker back as marker until none is
// returned, as AzureBlobWorkspace::_list() does.
BlobPage BlobServiceClient::list_blobs(const std::string& container, const std::string& prefix,
                                       const std::optional<std::string>& marker,
                                       std::optional<int> max_results) const {
    https::Request request;
    request.url = blob_url(container, "") + "?restype=container&comp=list&include=metadata";
    add_query(request.url, "prefix", prefix);
    if (marker) add_query(request.url, "marker", *marker);
    if (max_results) add_query(request.url, "maxresults", std::to_string(*max_results));
    const https::Response response = send(std::move(request));
    const pugi::xml_document document = parse_xml(response.body, "a listing");
    const pugi::xml_node root = document.child("EnumerationResults");
    BlobPage page;
    for (const pugi::xml_node blob : root.child("Blobs").children("Blob")) {
        BlobItem item;
        item.name = blob.child_value("Name");
        const pugi::xml_node properties = blob.child("Properties");
        item.size = whole_number(properties.child_value("Content-Length"));
        // An absent or empty ETag stays unset, so that delete_blob() sends no condition instead of
        // an empty one.
        if (const std::string etag = properties.child_value("Etag"); !etag.empty()) item.etag = etag;
        // Names are lower-cased so that they can be looked up in the same form as those read from
        // headers in get_properties().
        for (const pugi::xml_node entry : blob.child("Metadata").children())
            item.metadata.emplace(text::ascii_lower(entry.name()), entry.child_value());
        page.items.push_back(std::move(item));
    }
    // The last page has an empty or absent NextMarker element; both leave the field unset and end
    // the caller's loop.
    if (const std::string next = root.child_value("NextMarker"); !next.empty()) page.next_marker = next;
    return page;
}

// With if_match the service deletes only the version that has this ETag and refuses if the blob
// has changed since. Without it, whatever is there is deleted.
void BlobServiceClient::delete_blob(const std::string& container, const std::string& name,
                                    const std::optional<std::string>& if_match) const {
    https::Request request;
    request.method = "DELETE";
    request.url = blob_url(container, name);
    if (if_match) request.headers.emplace_back("If-Match", *if_match);
    send(std::move(request));
}

BatchServiceClient::BatchServiceClient(std::shared_ptr<AzureTransport> transport, std::string account_url)
    : transport_(std::move(transport)), account_url_(std::move(account_url)) {}

https::Response BatchServiceClient::send(https::Request request) const {
    return transport_->send(std::move(request), BATCH_SCOPE);
}

// The factory's one credential, made at the first token asked for; the
// clients' transport holds it, so it outlives the factory with them.
struct AzureSdkClientFactory::CredentialSlot {
    std::mutex mutex;
    std::shared_ptr<const https::Client> http;
    CredentialEnvironment environment;
    std::shared_ptr<EntraCredential> made;
    int count = 0;

    std::shared_ptr<EntraCredential> get() {
        // The lock covers both the test and the creation, so callers racing for the first token
        // share one credential.
        std::lock_guard lock(mutex);
        if (!made) {
            made = std::make_shared<EntraCredential>(http, environment);
            ++count;
        }
        return made;
    }
};

AzureSdkClientFactory::AzureSdkClientFactory(std::shared_ptr<const https::Client> http,
                                             CredentialEnvironment environment)
    : slot_(std::make_shared<CredentialSlot>()) {
    // The client is copied into the slot here because the transport takes the original by move two
    // statements later.
    slot_->http = http;
    slot_->environment = std::move(environment);
    // The lambda holds the slot by shared pointer and is not called yet, so building a factory
    // neither creates a credential nor asks for a token.
    transport_ = std::make_shared<AzureTransport>(std::move(http), [slot = slot_] { return slot->get(); });
}

std::shared_ptr<BatchServiceClient> AzureSdkClientFactory::batch(const AzureBatchProfileConfig& profile) {
    std::lock_guard lock(mutex_);
    // Indexing creates an empty entry on first use, which the next line fills through the
    // reference. Profiles with the same account URL get the same client; the comparison is by
    // exact text.
    auto& slot = batch_[profile.account_url];
    if (!slot) slot = std::make_shared<BatchServiceClient>(transport_, profile.account_url);
    return slot;
}

// Works like batch() but is keyed by the blob account's address, so profiles that differ only in
// container share a client.
std::shared_ptr<BlobServiceClient> AzureSdkClientFactory::blob(const AzureBatchProfileConfig& profile) {
    std::lock_guard lock(mutex_);
    auto& slot = blob_[profile.blob_account_url];
    if (!slot) slot = std::make_shared<BlobServiceClient>(transport_, profile.blob_account_url);
    return slot;
}

std::size_t AzureSdkClientFactory::cached() const {
    std::lock_guard lock(mutex_);
    return batch_.size() + blob_.size();
}

int AzureSdkClientFactory::credentials_made() const {
    // The count belongs to the slot and is guarded by the slot's mutex, not by mutex_, which
    // protects the two client maps.
    std::lock_guard lock(slot_->mutex);
    return slot_->count;
}

// ---- Batch operations ------------------------------------------------------

namespace {

std::string batch_segment(const std::string& id) { return encoding::uri_encode(id, false); }

}  // namespace

AzureBatchClient::AzureBatchClient(std::shared_ptr<BatchServiceClient> service) : service_(std::move(service)) {}

std::string AzureBatchClient::url(const std::string& path) const {
    return service_->account_url() + path + "?api-version=" + std::string(BATCH_API_VERSION);
}

// Shared path for the Batch calls that exchange JSON or nothing. Errors come out of the service
// client as exceptions, so callers that need no answer can ignore the response.
https::Response AzureBatchClient::send(std::string method, const std::string& path, const Json* body) const {
    https::Request request;
    request.method = std::move(method);
    request.url = url(path);
    request.headers = {{"Accept", "application/json"}};
    if (body) {
        request.headers.emplace_back("Content-Type", std::string(BATCH_CONTENT_TYPE));
        request.body = write_json(*body, JsonFormat::compact_utf8());
    } else if (request.method != "GET") {
        // A write without JSON, such as terminating a task, gets an empty body rather than none.
        request.body = std::string();
    }
    return service_->send(std::move(request));
}

Json AzureBatchClient::get_pool(const std::string& pool_id) const {
    return parse_json(send("GET", "/pools/" + batch_segment(pool_id)).body);
}

void AzureBatchClient::add_job(const Json& job) const { send("POST", "/jobs", &job); }

Json AzureBatchClient::get_job(const std::string& job_id) const {
    return parse_json(send("GET", "/jobs/" + batch_segment(job_id)).body);
}

// Sends the given fields as they are; the current job is not read or merged first.
void AzureBatchClient::patch_job(const std::string& job_id, const Json& fields) const {
    send("PATCH", "/jobs/" + batch_segment(job_id), &fields);
}

void AzureBatchClient::delete_job(const std::string& job_id) const { send("DELETE", "/jobs/" + batch_segment(job_id)); }

void AzureBatchClient::add_task(const std::string& job_id, const Json& task) const {
    send("POST", "/jobs/" + batch_segment(job_id) + "/tasks", &task);
}

Json AzureBatchClient::get_task(const std::string& job_id, const std::string& task_id) const {
    return parse_json(send("GET", "/jobs/" + batch_segment(job_id) + "/tasks/" + batch_segment(task_id)).body);
}

void AzureBatchClient::terminate_task(const std::string& job_id, const std::string& task_id) const {
    send("POST", "/jobs/" + batch_segment(job_id) + "/tasks/" + batch_segment(task_id) + "/terminate");
}

// Reads part of a task's file as raw bytes. The length should be at least 1, because the range end
// is computed as offset + length - 1: offset 0 with length 4096 gives bytes=0-4095.
std::string AzureBatchClient::get_task_file(const std::string& job_id, const std::string& task_id,
                                            const std::string& file, std::uint64_t offset,
                                            std::uint64_t length) const {
    https::Request request;
    request.url = url("/jobs/" + batch_segment(job_id) + "/tasks/" + batch_segment(task_id) + "/files/" + batch_segment(file));
    request.headers = {{"ocp-range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1)}};
    request.response_cap = static_cast<std::size_t>(length) + 1;
    return service_->send(std::move(request)).body;
}

}  // namespace quvela::compute::cloud::azure
