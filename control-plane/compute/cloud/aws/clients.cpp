/*
 * Builds the requests for S3, Batch and CloudWatch Logs and turns the answers into structs or
 * JSON. A client fills an AwsTransport::Call and hands it to send(), which hashes the body, signs
 * with the chain's credentials and performs the request, with at most one further try on renewed
 * credentials. S3 answers are read from headers and XML, the other two from JSON, and an
 * unreadable one becomes a RuntimeError. The factory keeps clients and credential chains in two
 * maps under one mutex, so clients of the same region and sdk_profile share a chain.
 */
#include "compute/cloud/aws/clients.hpp"

#include <openssl/evp.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>

#include "compute/cloud/endpoints.hpp"
#include "portable/base64.hpp"
#include "portable/sha256.hpp"
#include "sigv4.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::aws {
namespace {

// Turns each pair of digits into one byte, in either letter case: "4f" gives 4 * 16 + 15 = 79. An
// odd length is refused before raw is touched, but a bad digit leaves the bytes decoded so far in
// raw, so use it only when the result is true.
bool from_hex(std::string_view hex_digest, std::string& raw) {
    if (hex_digest.size() % 2 != 0) return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    raw.clear();
    for (std::size_t i = 0; i < hex_digest.size(); i += 2) {
        int high = value(hex_digest[i]), low = value(hex_digest[i + 1]);
        if (high < 0 || low < 0) return false;
        raw += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a&b<c"
// becomes "a&amp;b&lt;c".
std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// S3's XML without DTDs or entity expansion beyond XML's own five.
pugi::xml_document parse_xml(std::string_view body, std::string_view what) {
    pugi::xml_document document;
    // load_buffer parses a copy of its own, so the returned document does not depend on body
    // staying alive.
    auto result = document.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype);
    if (!result) throw RuntimeError("S3 answered unreadable XML to " + std::string(what));
    return document;
}

// pugixml gives an empty string for a missing child, so an absent element and an empty one look
// the same here.
std::string text_of(const pugi::xml_node& node, const char* name) { return node.child_value(name); }

}  // namespace

namespace {

// How users know the service behind a signing name.
std::string service_label(std::string_view service) {
    // These labels go into failures only; signing and host names use the short service name.
    if (service == "s3") return "Amazon S3";
    if (service == "batch") return "AWS Batch";
    if (service == "logs") return "CloudWatch Logs";
    return "AWS " + std::string(service);
}

}  // namespace

std::string service_host(std::string_view service, std::string_view region) {
    return std::string(service) + "." + std::string(region) + "." + std::string(endpoint_domain(region));
}

std::string base64(std::string_view raw) { return quvela::base64_encode(raw); }

std::string checksum_sha256(std::string_view hex_digest) {
    std::string raw;
    // The length is checked apart because from_hex accepts every even length, and a SHA-256 is
    // exactly 32 bytes, or 64 digits.
    if (hex_digest.size() != 64 || !from_hex(hex_digest, raw)) throw ValueError("invalid SHA-256 digest");
    return base64(raw);
}

AwsTransport::AwsTransport(std::shared_ptr<const https::Client> http, std::shared_ptr<CredentialChain> credentials,
                           std::string region)
    : http_(std::move(http)), credentials_(std::move(credentials)), region_(std::move(region)) {}

https::Response AwsTransport::send(const Call& call) const {
    signing::Request request;
    request.method = call.method;
    request.host = call.host;
    request.path = call.path;
    request.query = call.query;
    request.headers = call.headers;
    if (const auto* text = std::get_if<std::string>(&call.body)) {
        // Text bodies are in memory and are hashed whole, so the signature covers their content.
        request.payload_hash = quvela::sha256_hex(*text);
    } else if (std::holds_alternative<https::FileRange>(call.body)) {
        // A file range is not read here to be hashed; put_object and upload_part send its checksum
        // in a header instead.
        request.payload_hash = std::string(signing::UNSIGNED_PAYLOAD);
    } else {
        // A call without a body signs the digest of zero bytes.
        request.payload_hash = quvela::sha256_hex("");
    }
    try {
        return send_signed(call, request, credentials_->credentials());
    } catch (const https::ProviderHttpError& failed) {
        // Temporary credentials refused as expired (revoked early, or a
        // clock that disagrees) are taken again once; a body that went to a
        // sink cannot be asked for twice.
        const auto& code = failed.service_code();
        // The refusal is passed on when it has no code or another code, when a sink was given, or
        // when the credentials do not expire and renewing them could not help.
        if (!code || (*code != "ExpiredToken" && *code != "ExpiredTokenException") || call.sink ||
            !credentials_->expires())
            throw;
    }
    // Runs outside the try block, so a second refusal reaches the caller and there is no third
    // attempt. Calls marked Repeat::never, such as SubmitJob, take this path too.
    return send_signed(call, request, credentials_->renew());
}

https::Response AwsTransport::send_signed(const Call& call, const signing::Request& request,
                                          const signing::Credentials& credentials) const {
    signing::Signed signed_request;
    try {
        // The time is read on each call, so the attempt with renewed credentials also gets a fresh
        // date. The signature is bound to the region and to the short service name.
        signed_request = signing::sign(request, credentials, {region_, call.service},
                                       signing::amz_date(std::chrono::system_clock::now()));
    } catch (const std::invalid_argument& error) {
        // Callers see the project's own ValueError rather than a standard exception from the
        // signing code.
        throw ValueError(std::string("AWS request cannot be signed: ") + error.what());
    }

    https::Request out;
    out.method = call.method;
    // Call holds the path and query unencoded and they are encoded for the URL here, so a key that
    // a caller had already encoded would be encoded twice.
    out.url = "https://" + call.host + signing::wire_path(call.path);
    if (!call.query.empty()) out.url += "?" + signing::wire_query(call.query);
    // The Host header comes from the URL; the rest as signed.
    for (const auto& [name, value] : signed_request.headers) {
        // The name is compared in lower case, so the header is left out however the signer spells
        // it.
        if (text::ascii_lower(name) != "host") out.headers.emplace_back(name, value);
    }
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            // A call without a body leaves out.body at its default.
            if constexpr (!std::is_same_v<T, std::monostate>) out.body = body;
        },
        call.body);
    out.sink = call.sink;
    out.response_cap = call.response_cap;
    out.repeat = call.repeat;
    out.service = service_label(call.service);
    out.operation = call.operation;
    // A HEAD answer has no body: its status is its code.
    out.service_code = call.json_errors ? json_service_code : xml_service_code;
    // The signature holds the time: a retry after a long back-off is still
    // within S3's fifteen minutes of skew.
    return http_->perform(out);
}

// ---- S3 -------------------------------------------------------------------

AwsTransport::Call S3Client::call(const S3Bucket& bucket, std::string method, const std::string& key,
                                  std::string operation) const {
    // Every S3 request starts here. In us-east-1, key "a/b" of bucket "data" goes to host
    // data.s3.us-east-1.amazonaws.com with path "/a/b", while bucket "my.data" goes to
    // s3.us-east-1.amazonaws.com with path "/my.data/a/b". Keys are given without a leading slash,
    // since one is added.
    AwsTransport::Call call;
    call.service = "s3";
    call.operation = std::move(operation);
    call.method = std::move(method);
    const std::string& region = transport_->region();
    // A bucket name with a dot does not fit the wildcard certificate of
    // virtual hosts: those go path style.
    if (bucket.name.find('.') == std::string::npos) {
        call.host = bucket.name + "." + service_host("s3", region);
        call.path = "/" + key;
    } else {
        call.host = service_host("s3", region);
        // An empty key addresses the bucket itself, as listing and bulk deletion need, and adds no
        // trailing slash.
        call.path = "/" + bucket.name + (key.empty() ? "" : "/" + key);
    }
    // S3 refuses the request when the bucket belongs to another account, so a bucket name that has
    // changed hands is not read or written by mistake.
    if (bucket.expected_owner) call.headers.emplace_back("x-amz-expected-bucket-owner", *bucket.expected_owner);
    return call;
}

std::optional<std::string> S3Client::put_object(const S3Bucket& bucket, const S3PutObject& put) const {
    auto request = call(bucket, "PUT", put.key, "PutObject");
    // The two variants are different types, as Call's can also be empty, so the body is copied
    // over by visiting whichever alternative is held.
    std::visit([&](const auto& body) { request.body = body; }, put.body);
    // S3 compares the received bytes with this checksum. For a file range it is what ties the
    // upload to its content, because the payload itself is not signed.
    request.headers.emplace_back("x-amz-checksum-sha256", put.checksum_sha256);
    for (const auto& [name, value] : put.metadata) request.headers.emplace_back("x-amz-meta-" + name, value);
    if (put.content_type) request.headers.emplace_back("Content-Type", *put.content_type);
    // With "*", S3 refuses the write if the key already exists, which makes the put a create-only
    // one.
    if (put.if_none_match) request.headers.emplace_back("If-None-Match", "*");
    return transport_->send(request).header("etag");
}

S3Head S3Client::head_object(const S3Bucket& bucket, const std::string& key) const {
    auto response = transport_->send(call(bucket, "HEAD", key, "HeadObject"));
    S3Head head;
    // Without the header, content_length stays unset, which callers can tell from a length of
    // zero.
    if (auto length = response.header("content-length")) {
        try {
            head.content_length = std::stoll(*length);
        } catch (const std::exception&) {
            throw RuntimeError("S3 answered an unreadable Content-Length");
        }
    }
    for (const auto& [name, value] : response.headers) {
        // The prefix is 11 characters long, so "x-amz-meta-job" is stored as "job". The match is
        // case-sensitive and relies on response names being in lower case.
        if (name.starts_with("x-amz-meta-")) head.metadata.emplace(name.substr(11), value);
    }
    head.etag = response.header("etag");
    return head;
}

std::string S3Client::get_object(const S3Bucket& bucket, const std::string& key, std::optional<std::string> range,
                                 https::Sink* sink, std::size_t cap) const {
    auto request = call(bucket, "GET", key, "GetObject");
    // The range is passed on as it stands, so callers give the full HTTP form, such as
    // "bytes=0-99".
    if (range) request.headers.emplace_back("Range", *range);
    // Setting a sink also rules out the second attempt with renewed credentials in send().
    request.sink = sink;
    request.response_cap = cap;
    return transport_->send(request).body;
}

std::string S3Client::create_multipart_upload(const S3Bucket& bucket, const std::string& key,
                                              const std::map<std::string, std::string>& metadata) const {
    auto request = call(bucket, "POST", key, "CreateMultipartUpload");
    // The name alone selects the operation; its value is empty.
    request.query = {{"uploads", ""}};
    request.body = std::string();
    for (const auto& [name, value] : metadata) request.headers.emplace_back("x-amz-meta-" + name, value);
    // Announces that the parts will carry SHA-256 checksums, which upload_part sends and
    // complete_multipart_upload repeats.
    request.headers.emplace_back("x-amz-checksum-algorithm", "SHA256");
    auto response = transport_->send(request);
    auto document = parse_xml(response.body, "CreateMultipartUpload");
    return text_of(document.child("InitiateMultipartUploadResult"), "UploadId");
}

std::string S3Client::upload_part(const S3Bucket& bucket, const std::string& key, const std::string& upload_id,
                                  int part_number, const https::FileRange& body, const std::string& checksum) const {
    auto request = call(bucket, "PUT", key, "UploadPart");
    request.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
    request.body = body;
    request.headers.emplace_back("x-amz-checksum-sha256", checksum);
    // The caller must keep this ETag, since completing the upload names each part by number and
    // ETag. A missing header gives an empty string, not an error.
    return transport_->send(request).header("etag").value_or("");
}

// Fetches one page. To read on, callers pass next_part_number_marker back while is_truncated is
// set.
S3PartsPage S3Client::list_parts(const S3Bucket& bucket, const std::string& key, const std::string& upload_id,
                                 const std::optional<std::string>& part_number_marker) const {
    auto request = call(bucket, "GET", key, "ListParts");
    request.query = {{"uploadId", upload_id}};
    if (part_number_marker) request.query.emplace_back("part-number-marker", *part_number_marker);
    auto response = transport_->send(request);
    auto document = parse_xml(response.body, "ListParts");
    auto result = document.child("ListPartsResult");
    S3PartsPage page;
    page.is_truncated = std::string(result.child_value("IsTruncated")) == "true";
    // The second test looks at the first character, so an empty marker element counts as no
    // marker.
    if (auto marker = result.child("NextPartNumberMarker"); marker && *marker.child_value())
        page.next_part_number_marker = marker.child_value();
    for (auto part : result.children("Part")) {
        S3Part listed;
        try {
            // A missing element reads as an empty string, on which the conversion throws, so a
            // part lacking its number or size fails the whole listing instead of appearing as
            // zero.
            listed.part_number = std::stoi(part.child_value("PartNumber"));
            listed.size = std::stoll(part.child_value("Size"));
        } catch (const std::exception&) {
            throw RuntimeError("S3 listed a part without a readable number or size");
        }
        listed.etag = part.child_value("ETag");
        // Stays unset when S3 lists no checksum, and complete_multipart_upload then leaves the
        // element out.
        if (auto checksum = part.child("ChecksumSHA256")) listed.checksum_sha256 = checksum.child_value();
        page.parts.push_back(std::move(listed));
    }
    return page;
}

void S3Client::complete_multipart_upload(const S3Bucket& bucket, const std::string& key, const std::string& upload_id,
                                         const std::vector<S3Part>& parts, bool if_none_match) const {
    auto request = call(bucket, "POST", key, "CompleteMultipartUpload");
    request.query = {{"uploadId", upload_id}};
    std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // Parts are written in the order given, and S3 wants them in ascending part number, so the
    // caller must sort them.
    for (const auto& part : parts) {
        body += "<Part><PartNumber>" + std::to_string(part.part_number) + "</PartNumber><ETag>" +
                xml_escape(part.etag) + "</ETag>";
        // The checksum is optional for each part, so a list may mix parts with and without one.
        if (part.checksum_sha256) body += "<ChecksumSHA256>" + xml_escape(*part.checksum_sha256) + "</ChecksumSHA256>";
        body += "</Part>";
    }
    body += "</CompleteMultipartUpload>";
    request.body = std::move(body);
    request.headers.emplace_back("Content-Type", "application/xml");
    if (if_none_match) request.headers.emplace_back("If-None-Match", "*");
    // Completing the same parts again does no harm.
    request.repeat = https::Repeat::safe;
    // A plain refusal throws from send(), so the checks below deal only with answers that came
    // back as a success.
    auto response = transport_->send(request);
    // S3 may answer 200 and report the failure in the body it streamed.
    if (auto code = xml_error_code(response.body))
        throw https::ProviderHttpError(https::FailureKind::refused, response.status, code,
                                       {"Amazon S3", "CompleteMultipartUpload", ""});
    auto document = parse_xml(response.body, "CompleteMultipartUpload");
    // An answer that is neither an error nor the expected result is not taken as proof that the
    // object exists.
    if (!document.child("CompleteMultipartUploadResult"))
        throw RuntimeError("S3 answered CompleteMultipartUpload without its result");
}

void S3Client::abort_multipart_upload(const S3Bucket& bucket, const std::string& key,
                                      const std::string& upload_id) const {
    auto request = call(bucket, "DELETE", key, "AbortMultipartUpload");
    request.query = {{"uploadId", upload_id}};
    // The answer is not looked at, because a refusal already arrives as an exception.
    transport_->send(request);
}

S3ObjectsPage S3Client::list_objects_v2(const S3Bucket& bucket, const std::string& prefix,
                                        const std::optional<std::string>& continuation_token) const {
    // The empty key makes this a request on the bucket; the prefix travels in the query.
    auto request = call(bucket, "GET", "", "ListObjectsV2");
    request.query = {{"list-type", "2"}, {"prefix", prefix}};
    if (continuation_token) request.query.emplace_back("continuation-token", *continuation_token);
    auto response = transport_->send(request);
    auto document = parse_xml(response.body, "ListObjectsV2");
    auto result = document.child("ListBucketResult");
    S3ObjectsPage page;
    page.is_truncated = std::string(result.child_value("IsTruncated")) == "true";
    // An empty token is treated as none, so a caller does not send a blank token for the next
    // page.
    if (auto token = result.child("NextContinuationToken"); token && *token.child_value())
        page.next_continuation_token = token.child_value();
    for (auto entry : result.children("Contents")) page.keys.emplace_back(entry.child_value("Key"));
    return page;
}

std::vector<S3DeleteError> S3Client::delete_objects(const S3Bucket& bucket,
                                                    const std::vector<std::string>& keys) const {
    auto request = call(bucket, "POST", "", "DeleteObjects");
    request.query = {{"delete", ""}};
    // In quiet mode S3 lists only the keys it could not delete, so an empty result means that no
    // key failed. Such failures are returned one by one and not thrown; an exception means that
    // the request as a whole failed.
    std::string body = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";
    for (const auto& key : keys) body += "<Object><Key>" + xml_escape(key) + "</Key></Object>";
    body += "</Delete>";
    // S3 wants a checksum of a DeleteObjects body.
    request.headers.emplace_back("x-amz-checksum-sha256", base64(quvela::sha256_raw(body)));
    request.headers.emplace_back("Content-Type", "application/xml");
    // The move comes after the checksum has been taken, as it leaves body without its content.
    request.body = std::move(body);
    // Deleting a key that is already gone succeeds in S3, so sending the same list again is
    // harmless.
    request.repeat = https::Repeat::safe;
    auto response = transport_->send(request);
    auto document = parse_xml(response.body, "DeleteObjects");
    std::vector<S3DeleteError> errors;
    for (auto error : document.child("DeleteResult").children("Error"))
        errors.push_back({error.child_value("Key"), error.child_value("Code")});
    return errors;
}

// ---- Batch and Logs -------------------------------------------------------

Json BatchClient::call(std::string_view operation, const Json& input) const {
    AwsTransport::Call request;
    request.service = "batch";
    request.operation = std::string(operation);
    request.method = "POST";
    request.host = service_host("batch", transport_->region());
    // The REST path is the operation name in lower case: "DescribeJobs" goes to
    // "/v1/describejobs".
    request.path = "/v1/" + text::ascii_lower(operation);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = write_json(input, JsonFormat::compact_utf8());
    request.json_errors = true;
    // Reads may be repeated; SubmitJob, cancels and terminations are not.
    bool reads = operation.starts_with("Describe") || operation.starts_with("List");
    // If the answer to SubmitJob were lost, a blind repeat could start a second job, so any
    // operation without a reading prefix is sent with Repeat::never.
    request.repeat = reads ? https::Repeat::safe : https::Repeat::never;
    auto response = transport_->send(request);
    try {
        // The body must be JSON even on success; an empty or broken one is reported under the
        // operation's name.
        return parse_json(response.body);
    } catch (const Error&) {
        throw RuntimeError("AWS Batch answered unreadable JSON to " + std::string(operation));
    }
}

Json LogsClient::call(std::string_view operation, const Json& input) const {
    AwsTransport::Call request;
    request.service = "logs";
    request.operation = std::string(operation);
    request.method = "POST";
    request.host = service_host("logs", transport_->region());
    // Every operation shares this path; the X-Amz-Target header tells the service which one is
    // meant.
    request.path = "/";
    request.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                       {"X-Amz-Target", "Logs_20140328." + std::string(operation)}};
    request.body = write_json(input, JsonFormat::compact_utf8());
    request.json_errors = true;
    // Reading operations are told by their prefix here too, but with "Get" in place of Batch's
    // "List"; any other name counts as a change and is not repeated.
    request.repeat = operation.starts_with("Get") || operation.starts_with("Describe") ? https::Repeat::safe
                                                                                          : https::Repeat::never;
    auto response = transport_->send(request);
    try {
        return parse_json(response.body);
    } catch (const Error&) {
        throw RuntimeError("CloudWatch Logs answered unreadable JSON to " + std::string(operation));
    }
}

// ---- Factory --------------------------------------------------------------

AwsSdkClientFactory::AwsSdkClientFactory(std::shared_ptr<const https::Client> http, CredentialEnvironment environment)
    : http_(std::move(http)), environment_(std::move(environment)) {}

// Called from client() with mutex_ held, which guards chains_ as well. Taking the lock here again
// would deadlock, because std::mutex is not recursive.
std::shared_ptr<AwsTransport> AwsSdkClientFactory::transport(const AwsBatchProfileConfig& profile) {
    // STS is asked in the profile's region: a role of the China partition
    // is taken there, and temporary keys of one partition sign for it alone.
    auto& chain = chains_[{profile.region, profile.sdk_profile}];
    // Made once for each region and sdk_profile, so credentials renewed through one client serve
    // the others on the same chain.
    if (!chain) chain = std::make_shared<CredentialChain>(profile.sdk_profile, environment_, http_, profile.region);
    return std::make_shared<AwsTransport>(http_, chain, profile.region);
}

template <typename C>
std::shared_ptr<C> AwsSdkClientFactory::client(const AwsBatchProfileConfig& profile, const std::string& service) {
    // Held through lookup and creation, so two threads asking for the same client get one object.
    std::lock_guard lock(mutex_);
    Key key{profile.region, profile.sdk_profile, service};
    // Slots are stored as shared_ptr<void>, and the service name in the key is what tells their
    // type. Each name must therefore go with one C only, or the cast below would yield a pointer
    // of the wrong type.
    auto& slot = clients_[key];
    // If construction throws, the slot stays null and the next request tries again.
    if (!slot) slot = std::make_shared<C>(transport(profile));
    return std::static_pointer_cast<C>(slot);
}

// Of the profile, only region and sdk_profile pick the client; profiles that differ in queue or
// bucket share one.
std::shared_ptr<BatchClient> AwsSdkClientFactory::batch(const AwsBatchProfileConfig& profile) {
    return client<BatchClient>(profile, "batch");
}
std::shared_ptr<S3Client> AwsSdkClientFactory::s3(const AwsBatchProfileConfig& profile) {
    return client<S3Client>(profile, "s3");
}
std::shared_ptr<LogsClient> AwsSdkClientFactory::logs(const AwsBatchProfileConfig& profile) {
    return client<LogsClient>(profile, "logs");
}

std::size_t AwsSdkClientFactory::cached() const {
    // Counts clients, not credential chains: after batch() and s3() for one profile the result is
    // 2, though both use one chain. The mutex is mutable so that this const method can lock it.
    std::lock_guard lock(mutex_);
    return clients_.size();
}

}  // namespace quvela::compute::cloud::aws
