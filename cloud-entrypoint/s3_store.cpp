/*
 * Moves objects to and from S3 with signed HTTPS requests, and finds the credentials and region
 * they need. Store operations fill in a Call for send, which looks up an empty region, signs with
 * the current credentials and repeats the call once with renewed ones when a refusal points to
 * expiry. Credentials come from the environment, then the container endpoint, then the instance
 * metadata service. Asking for an object's facts records its size, which caps a later download, so
 * that call belongs first. Uploads hash the file before sending it, whole or in parts.
 */
#include "s3_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "codec.hpp"
#include "compute/cloud/endpoints.hpp"
#include "portable/base64.hpp"
#include "portable/sha256.hpp"

namespace quvela::worker::s3 {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves both as the read buffer for hashing and as the rounding unit for enlarged parts, so
// changing it also changes the part sizes of very large uploads.
constexpr std::size_t CHUNK = 1024 * 1024;
// Metadata services answer on the machine's own link; a worker elsewhere
// must not wait long for them.
constexpr std::chrono::milliseconds METADATA_CONNECT_TIMEOUT = 2s;
constexpr std::size_t METADATA_REPLY_CAP = 65536;
constexpr const char* CONTAINER_HOST = "http://169.254.170.2";
constexpr const char* IMDS_ENDPOINT = "http://169.254.169.254";

// For replies that arrive as a success but lack what the next step needs, such as an upload id or
// an ETag.
[[noreturn]] void service_failed(const std::string& message) { throw WorkerError(SERVICE_ERROR, message); }

// The raw SHA-256 of `length` bytes of the file from `offset`, read in 1 MiB
// chunks.
std::string file_digest(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WorkerError(FILE_FAILURE, "cannot read a file to upload");
    in.seekg(static_cast<std::streamoff>(offset));
    Sha256 digest;
    std::string buffer(CHUNK, '\0');
    while (length > 0) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(length, CHUNK));
        in.read(buffer.data(), want);
        // A short read means the file no longer has the length measured earlier. Going on would
        // give a digest over fewer bytes than the request announces.
        if (in.gcount() != want) throw WorkerError(FILE_FAILURE, "a file to upload changed while it was read");
        digest.update(buffer.data(), static_cast<std::size_t>(want));
        length -= static_cast<std::uint64_t>(want);
    }
    return digest.raw();
}

// The text of the first <TAG> element; S3's replies here are flat enough.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag) {
    // Matches the bare tag only: an element written with attributes, such as a root with xmlns, is
    // not found.
    const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
    const std::size_t start = xml.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = xml.find(close, start + open.size());
    if (end == std::string_view::npos) return std::nullopt;
    std::string text(xml.substr(start + open.size(), end - start - open.size()));
    // The five predefined entities, &amp; last.
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    // Decoding &amp; first would turn &amp;lt; into &lt; and then into <, one step too far. Each
    // search resumes after the character just put in, so &amp;amp; ends as &amp; and is not
    // decoded again.
    for (const auto& [entity, plain] : entities)
        for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::string_view(entity).size(), plain);
    return text;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// Gives the client the error name from a refusal's body, which expired_refusal later compares with
// the expiry codes.
std::optional<std::string> s3_code(long, const https::Headers&, std::string_view body) { return xml_text(body, "Code"); }

// Null both for an absent member and for one that is not a string. The pointer leads into the
// object, so it must not outlive it.
const std::string* member_text(const Json& object, std::string_view key) {
    const Json* value = object.find(key);
    if (!value || !value->is_string()) return nullptr;
    return &value->as_string();
}

// AccessKeyId, SecretAccessKey, Token and Expiration of a metadata
// service's JSON.
std::optional<Expiring<signing::Credentials>> credentials_of(const std::string& body) {
    Json parsed;
    try {
        parsed = parse_json_text(body);
    } catch (const WorkerError&) {
        return std::nullopt;
    }
    if (!parsed.is_object()) return std::nullopt;
    const std::string* key = member_text(parsed, "AccessKeyId");
    const std::string* secret = member_text(parsed, "SecretAccessKey");
    // Neither half can sign alone, so a reply with only one of them, or with an empty one, counts
    // as no credentials. The session token is optional.
    if (!key || !secret || key->empty() || secret->empty()) return std::nullopt;
    Expiring<signing::Credentials> out{{*key, *secret, std::nullopt}, std::nullopt};
    if (const std::string* token = member_text(parsed, "Token"); token && !token->empty())
        out.value.session_token = *token;
    // An end the worker cannot read is left to S3's refusal to show.
    if (const std::string* expiration = member_text(parsed, "Expiration")) out.expires = parse_expiration(*expiration);
    return out;
}

// Returns nothing only when neither URI variable is set, which lets the chain go on to the
// instance. Once an endpoint is configured, a failure throws instead, so a broken container setup
// does not quietly end up using the instance's role. The relative URI wins when both are set.
std::optional<Expiring<signing::Credentials>> container_credentials(https::Client& client, const Environment& environment) {
    std::string url;
    if (const auto relative = non_empty(environment, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
        url = std::string(CONTAINER_HOST) + (relative->starts_with("/") ? "" : "/") + *relative;
    } else if (const auto full = non_empty(environment, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
        url = *full;
        // The authorization token goes in clear over http: only to this
        // machine or the container agents' link-local addresses.
        if (!url.starts_with("https://")) {
            static constexpr std::array<std::string_view, 6> PLAIN_HOSTS = {
                "http://127.", "http://localhost/", "http://localhost:", "http://[::1]",
                "http://169.254.170.2/", "http://169.254.170.23/"};
            bool allowed = url.starts_with("http://169.254.170.2:") || url.starts_with("http://169.254.170.23:") ||
                           url == "http://localhost" || url == "http://169.254.170.2" || url == "http://169.254.170.23";
            for (std::string_view host : PLAIN_HOSTS) allowed = allowed || url.starts_with(host);
            if (url.starts_with("http://127.")) {
                // The whole authority must be a 127.0.0.0/8 address.
                const std::string authority = url.substr(7, url.find_first_of("/?#", 7) - 7);
                allowed = authority.substr(0, authority.find(':')).find_first_not_of("0123456789.") == std::string::npos;
            }
            if (!allowed)
                throw WorkerError(NO_CREDENTIALS, "the container credentials URI must be https or on this machine");
        }
    } else {
        return std::nullopt;
    }
    https::Request request = metadata_request("GET", url);
    std::optional<std::string> token = non_empty(environment, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
    // The file takes precedence over the variable. It is read again on each resolution, so a
    // renewal picks up a token that has been replaced on disk.
    if (const auto file = non_empty(environment, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) throw WorkerError(NO_CREDENTIALS, "the container authorization token file cannot be read");
        std::ostringstream text;
        text << in.rdbuf();
        token = text.str();
        while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();
    }
    if (token) {
        // A line break in the value would end the header early and begin another. Trailing breaks
        // are stripped from the file's text only, so a variable that ends in one is refused here.
        if (token->find_first_of("\r\n") != std::string::npos)
            throw WorkerError(NO_CREDENTIALS, "the container authorization token is not one line");
        request.headers.emplace_back("Authorization", *token);
    }
    const https::Response response = client.perform(request);
    if (auto credentials = credentials_of(response.body)) return credentials;
    throw WorkerError(NO_CREDENTIALS, "the container credentials endpoint answered without credentials");
}

// Takes three requests: a PUT for a session token, a GET for the role's name and a GET for that
// role's credentials, the last two carrying the token. Returns nothing when the service is
// disabled or the first request finds nobody; after that a failure throws.
std::optional<Expiring<signing::Credentials>> instance_credentials(https::Client& client, const Environment& environment) {
    // Only the word "true", in upper or lower case, switches the lookup off; a value such as "1"
    // leaves it on.
    if (const auto disabled = environment("AWS_EC2_METADATA_DISABLED"); disabled) {
        std::string lower = *disabled;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "true") return std::nullopt;
    }
    // Trailing slashes are dropped because the paths added below begin with their own.
    std::string endpoint = non_empty(environment, "AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(IMDS_ENDPOINT);
    while (endpoint.ends_with("/")) endpoint.pop_back();
    std::string session;
    try {
        https::Request token = metadata_request("PUT", endpoint + "/latest/api/token");
        token.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
        // Asked once: most workers run where no metadata service answers.
        token.repeat = https::Repeat::never;
        session = client.perform(token).body;
    } catch (const https::HttpError& failed) {
        // No metadata service here: the chain has ended.
        if (failed.failure() == https::FailureKind::unreachable || failed.failure() == https::FailureKind::stalled ||
            failed.failure() == https::FailureKind::timed_out)
            return std::nullopt;
        // Other kinds of failure are passed on rather than taken for a machine without the
        // service.
        throw;
    }
    const std::string base = endpoint + "/latest/meta-data/iam/security-credentials/";
    https::Request roles = metadata_request("GET", base);
    roles.headers.emplace_back("X-aws-ec2-metadata-token", session);
    std::string role = client.perform(roles).body;
    // The reply may list names one per line, and only the first is used: "app\nother" becomes
    // "app".
    if (const std::size_t line = role.find('\n'); line != std::string::npos) role.resize(line);
    // The name becomes the last segment of the next URL, where a slash, question mark or hash
    // would point the request at a different resource.
    if (role.empty() || role.find_first_of("/?#% ") != std::string::npos)
        throw WorkerError(NO_CREDENTIALS, "the instance has no usable role");
    https::Request credentials = metadata_request("GET", base + role);
    credentials.headers.emplace_back("X-aws-ec2-metadata-token", session);
    if (auto found = credentials_of(client.perform(credentials).body)) return found;
    throw WorkerError(NO_CREDENTIALS, "the instance metadata service answered without credentials");
}

}  // namespace

// Treats a variable that is set but empty as unset, so an empty AWS_REGION still lets
// AWS_DEFAULT_REGION be used.
std::optional<std::string> non_empty(const Environment& environment, const std::string& name) {
    std::optional<std::string> value = environment(name);
    if (value && value->empty()) value.reset();
    return value;
}

// Sets tight time and size limits for small replies. Callers may adjust the request before
// performing it, as the session token request does when it turns repeats off.
https::Request metadata_request(std::string method, std::string url) {
    https::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.connect_timeout = METADATA_CONNECT_TIMEOUT;
    request.stall_timeout = 5s;
    request.response_cap = METADATA_REPLY_CAP;
    request.repeat = https::Repeat::safe;
    request.time_limit = https::METADATA_TIME_LIMIT;
    return request;
}

// Looks the name up afresh on each call and copies the text, since the pointer from getenv may
// stop being valid once the environment changes.
Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

Expiring<signing::Credentials> resolve_expiring_credentials(https::Client& client, const Environment& environment) {
    const auto key = non_empty(environment, "AWS_ACCESS_KEY_ID");
    const auto secret = non_empty(environment, "AWS_SECRET_ACCESS_KEY");
    // Both variables must be non-empty; with only one of them the chain moves on as if neither
    // were set. Environment credentials carry no known end, hence the empty expiry.
    if (key && secret) return {{*key, *secret, non_empty(environment, "AWS_SESSION_TOKEN")}, std::nullopt};
    if (auto found = container_credentials(client, environment)) return *found;
    if (auto found = instance_credentials(client, environment)) return *found;
    throw WorkerError(NO_CREDENTIALS, "no AWS credentials in the environment, the container or the instance");
}

signing::Credentials resolve_credentials(https::Client& client, const Environment& environment) {
    return resolve_expiring_credentials(client, environment).value;
}

// Reads a UTC timestamp at fixed positions and returns nothing for any other shape, which the
// caller stores as an unknown end rather than as an error.
std::optional<std::chrono::system_clock::time_point> parse_expiration(std::string_view text) {
    // "2026-12-17T19:30:00Z"
    const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        if (at + count > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    // The digit checks must stay in front: finding digits at positions 17 and 18 proves the text
    // has at least 19 characters, and only then may the separators be indexed and the rest cut off
    // at 19.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    std::string_view rest = text.substr(19);
    if (rest.starts_with(".")) {
        rest.remove_prefix(1);
        // The fraction must have at least one digit but is then dropped: 19:30:00.9Z becomes
        // 19:30:00, so the result is never later than the stated end.
        std::size_t fraction = 0;
        while (fraction < rest.size() && rest[fraction] >= '0' && rest[fraction] <= '9') ++fraction;
        if (fraction == 0) return std::nullopt;
        rest.remove_prefix(fraction);
    }
    // Offsets other than zero are refused, not converted: "+01:00" yields nothing.
    if (rest != "Z" && rest != "z" && rest != "+00:00") return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // The calendar check turns away dates such as 30 February. Second 60 is let through for leap
    // seconds, and the sum below carries it over, so 23:59:60 becomes the next midnight.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
}

// Decides whether send should renew and try again. When the refusal names a code, that code
// settles it, even for HEAD. A HEAD without one is only presumed expired, so a plain denial under
// expiring credentials costs one renewal and one more request before it is reported.
bool expired_refusal(const https::HttpError& failed, std::string_view method, bool credentials_expire) {
    if (failed.status() != 400 && failed.status() != 403) return false;
    if (const auto& code = failed.service_code())
        return *code == "ExpiredToken" || *code == "ExpiredTokenException";
    // A refused HEAD has no body to name its code.
    return method == "HEAD" && credentials_expire;
}

std::optional<std::string> environment_region(const Environment& environment) {
    if (auto region = non_empty(environment, "AWS_REGION")) return region;
    return non_empty(environment, "AWS_DEFAULT_REGION");
}

// Does no checking of its own. The region is put straight into a host name, so it must have passed
// the character check in the constructor or in bucket_region.
std::string regional_host(const std::string& region) {
    using compute::cloud::AWS_CHINA_ENDPOINT_DOMAIN, compute::cloud::AWS_ENDPOINT_DOMAIN;
    return "s3." + region + "." + std::string(region.starts_with("cn-") ? AWS_CHINA_ENDPOINT_DOMAIN : AWS_ENDPOINT_DOMAIN);
}

// Wraps fixed credentials in a source that states no expiry and hands back the same ones each time
// it is asked.
S3Store::S3Store(https::Client& client, signing::Credentials credentials, Options options)
    : S3Store(client,
              [credentials = std::move(credentials)] {
                  return Expiring<signing::Credentials>{credentials, std::nullopt};
              },
              std::move(options)) {}

// An empty region is accepted here and looked up by the first send; a region that is given must
// pass the character check.
S3Store::S3Store(https::Client& client, Renewing<signing::Credentials>::Source source, Options options)
    : client_(client), credentials_(std::move(source)), options_(std::move(options)) {
    // A region reaches a host name: only its own letters.
    if (!options_.region.empty() && options_.region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") !=
                                        std::string::npos)
        refuse("AWS region is invalid");
    // put_multipart divides by this value when it counts the parts.
    if (options_.part_size == 0) refuse("S3 part size is invalid");
    // The bucket reaches a host name or the path: S3's own characters only.
    if (options_.bucket.empty() || options_.bucket.size() > 255 ||
        options_.bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
            std::string::npos)
        refuse("S3 bucket name is invalid");
}

// Chooses where the bucket goes: "my-bucket" becomes the first label of the host, while
// "my.bucket" or "My_bucket" becomes the first segment of the path on the regional host.
bool S3Store::path_style() const {
    // Buckets with dots do not match the wildcard certificate, and names
    // that are not host labels cannot be one: path style.
    return options_.bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos ||
           options_.bucket.size() > 63;
}

https::Response S3Store::send(const Call& call) {
    // The region is part of both the host and the signature's scope, so it must be known before
    // signing. The answer is kept in the options, so later calls skip the lookup. It stands
    // outside the try, so a refusal of the lookup itself does not lead to a renewal.
    if (options_.region.empty()) options_.region = bucket_region();
    try {
        return send_signed(call, credentials_.current());
    } catch (const https::HttpError& failed) {
        if (!expired_refusal(failed, call.method, credentials_.expires())) throw;
        // A refusal's body never reaches the sink; it starts over all the same.
        if (call.sink && !call.sink->restart()) throw;
    }
    // Reached only after a refusal that looks like expiry. Being outside the try, a second refusal
    // goes straight to the caller, so there is no loop. The call is signed anew, as the old
    // signature belongs to the old credentials.
    return send_signed(call, credentials_.renew());
}

// Builds the request twice from one Call: first in the form the signer takes, then in the form the
// client sends. Host, path, query and payload hash have to describe the same request in both, or
// S3 rejects the signature.
https::Response S3Store::send_signed(const Call& call, const signing::Credentials& credentials) {
    const bool by_path = path_style();
    const std::string regional = regional_host(options_.region);
    signing::Request request;
    request.method = call.method;
    request.host = by_path ? regional : options_.bucket + "." + regional;
    request.path = by_path ? "/" + options_.bucket + "/" + call.key : "/" + call.key;
    request.query = call.query;
    request.headers = call.headers;
    // With this header S3 refuses the request if another account owns the bucket. It is added
    // before signing so that the signature covers it.
    if (options_.expected_bucket_owner)
        request.headers.emplace_back("x-amz-expected-bucket-owner", *options_.expected_bucket_owner);
    // An empty hash stands for an empty body. A call that carries a body must set its hash itself,
    // otherwise S3 finds that the content does not match the signed value.
    request.payload_hash = call.payload_hash.empty() ? quvela::sha256_hex("") : call.payload_hash;
    const signing::Signed signed_request = signing::sign(request, credentials, {options_.region, "s3"},
                                                         signing::amz_date(std::chrono::system_clock::now()));
    https::Request out;
    out.method = call.method;
    out.url = "https://" + request.host + signing::wire_path(request.path);
    if (!call.query.empty()) out.url += "?" + signing::wire_query(call.query);
    // The headers come from the signer's result, not from the call, so that the authorization goes
    // out along with them.
    out.headers = signed_request.headers;
    out.body = call.body;
    out.sink = call.sink;
    out.response_cap = call.response_cap;
    out.repeat = call.repeat;
    out.time_limit = call.time_limit;
    out.service_code = s3_code;
    return client_.perform(out);
}

std::string S3Store::bucket_region() {
    // S3 names a bucket's region in every reply to HeadBucket, a refusal
    // for the wrong region included; us-east-1 answers for every bucket.
    std::optional<std::string> reported;
    // Signs and sends by itself instead of through send, which would call back into this function
    // while the region is still empty.
    https::Request request;
    const bool by_path = path_style();
    signing::Request head;
    head.method = "HEAD";
    head.host = by_path ? regional_host("us-east-1") : options_.bucket + "." + regional_host("us-east-1");
    head.path = by_path ? "/" + options_.bucket : "/";
    if (options_.expected_bucket_owner)
        head.headers.emplace_back("x-amz-expected-bucket-owner", *options_.expected_bucket_owner);
    head.payload_hash = quvela::sha256_hex("");
    request.method = "HEAD";
    request.url = "https://" + head.host + signing::wire_path(head.path);
    request.time_limit = https::METADATA_TIME_LIMIT;
    request.headers = signing::sign(head, credentials_.current(), {"us-east-1", "s3"},
                                    signing::amz_date(std::chrono::system_clock::now()))
                          .headers;
    // Picks the region out of a refusal, whose headers the code below reads only through this
    // hook. It returns no code, as a HEAD reply has no body to hold one. The exact comparison
    // relies on header names arriving in lower case.
    request.service_code = [&reported](long, const https::Headers& headers, std::string_view) {
        for (const auto& [name, value] : headers)
            if (name == "x-amz-bucket-region") reported = value;
        return std::optional<std::string>();
    };
    try {
        const https::Response response = client_.perform(request);
        reported = response.header("x-amz-bucket-region");
    } catch (const https::HttpError& failed) {
        // A redirect or denial that names the region is as good as a success here. Without the
        // header, or with a status below 300, the failure is passed on.
        if (!reported || failed.status() < 300) throw;
    }
    // The reported value goes into host names just like a configured one, so it must meet the same
    // character rule as in the constructor.
    if (!reported || reported->empty() ||
        reported->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        service_failed("S3 did not report the bucket's region");
    return *reported;
}

// A negative size stands for an unknown length, here as in download, and becomes no value.
std::optional<std::int64_t> S3Store::index_size(const std::string& name) {
    const ObjectFacts found = facts(name);
    if (found.size < 0) return std::nullopt;
    return found.size;
}

std::string S3Store::read_limited(const std::string& name, std::size_t limit) {
    // With a limit of zero, limit - 1 below would wrap round to the largest size_t and ask for
    // nearly everything.
    if (limit == 0) return {};
    Call call;
    call.key = name;
    // Range ends are inclusive: a limit of 100 asks for bytes=0-99.
    call.headers.emplace_back("Range", "bytes=0-" + std::to_string(limit - 1));
    call.response_cap = limit;
    call.time_limit = https::transfer_time_limit(limit);
    https::Response response = send(call);
    if (response.body.size() > limit) response.body.resize(limit);
    return std::move(response.body);
}

ObjectFacts S3Store::facts(const std::string& name) {
    Call call;
    call.method = "HEAD";
    call.key = name;
    const https::Response response = send(call);
    ObjectFacts out;
    if (const auto length = response.header("content-length")) {
        // Eighteen digits stay below the largest 64-bit signed value, which has nineteen, so stoll
        // cannot overflow. A length that fails these checks leaves the size at its default.
        if (!length->empty() && length->size() <= 18 && length->find_first_not_of("0123456789") == std::string::npos)
            out.size = std::stoll(*length);
    }
    out.sha256_metadata = response.header("x-amz-meta-quvela-sha256");
    // Kept for download, which takes its cap from here; asking again replaces the entry.
    sizes_[name] = out.size;
    return out;
}

void S3Store::download(const std::string& name, const fs::path& to) {
    // The object is the size HeadObject reported; a longer body is refused
    // while it arrives rather than filling the disk.
    const auto known = sizes_.find(name);
    const std::uint64_t cap = known != sizes_.end() && known->second >= 0 ? static_cast<std::uint64_t>(known->second)
                                                                           : UINT64_MAX;
    https::receive_file(to, cap, [&](https::Sink& sink) {
        Call call;
        call.key = name;
        call.sink = &sink;
        call.time_limit = https::transfer_time_limit(cap);
        send(call);
    });
}

void S3Store::upload(const std::string& name, const fs::path& from, const std::string& sha256) {
    // Measured once and handed down, so offsets, lengths and digests all rest on one figure. A
    // file exactly at the threshold still goes up in one piece.
    const std::uint64_t size = fs::file_size(from);
    if (size > options_.multipart_threshold) put_multipart(name, from, size, sha256);
    else put_single(name, from, size, sha256);
}

void S3Store::put_single(const std::string& name, const fs::path& from, std::uint64_t size, const std::string& sha256) {
    // The file is read here to hash it and again when it is sent. The digest travels as base64 for
    // S3's own checksum and as hex for the signature, so bytes that change between the two reads
    // are refused. The caller's sha256 is stored as metadata, where facts finds it.
    const std::string digest = file_digest(from, 0, size);
    Call call;
    call.method = "PUT";
    call.key = name;
    call.headers = {{"x-amz-meta-quvela-sha256", sha256},
                    {"x-amz-checksum-sha256", quvela::base64_encode(digest)},
                    {"x-amz-sdk-checksum-algorithm", "SHA256"}};
    call.body = https::FileRange{from, 0, size};
    call.payload_hash = signing::hex(digest);
    call.time_limit = https::transfer_time_limit(size);
    send(call);
}

// Starts an upload, sends the parts in order, then asks S3 to join them. The object appears only
// once that last request succeeds, and a failure after the start cancels the upload.
void S3Store::put_multipart(const std::string& name, const fs::path& from, std::uint64_t size,
                            const std::string& sha256) {
    std::uint64_t part_size = options_.part_size;
    // At most 10,000 parts: larger parts for a larger file, in whole MiB.
    if ((size + part_size - 1) / part_size > MOST_PARTS) {
        // Both divisions round up. For 100 GiB in 8 MiB parts, 12,800 would be needed; the size
        // divided by 10,000 is about 10.24 MiB, rounded up to 11 MiB, which gives 9,310 parts.
        part_size = (size + MOST_PARTS - 1) / MOST_PARTS;
        part_size = (part_size + CHUNK - 1) / CHUNK * CHUNK;
    }
    Call create;
    create.method = "POST";
    create.key = name;
    create.query = {{"uploads", ""}};
    create.headers = {{"x-amz-meta-quvela-sha256", sha256}, {"x-amz-checksum-algorithm", "SHA256"}};
    // If the reply to a first attempt were lost, a repeat would open a second upload, and the
    // first would stay behind with an id nobody here knows.
    create.repeat = https::Repeat::never;
    const std::string created = send(create).body;
    const std::optional<std::string> upload_id = xml_text(created, "UploadId");
    // Thrown before the try block, since without an id there is nothing to cancel.
    if (!upload_id || upload_id->empty()) service_failed("S3 did not start the multipart upload");

    // S3 keeps the parts of an unfinished upload until it is completed or cancelled, so they would
    // otherwise go on taking up storage.
    auto abort = [&] {
        Call call;
        call.method = "DELETE";
        call.key = name;
        call.query = {{"uploadId", *upload_id}};
        try {
            send(call);
        } catch (const WorkerError&) {
            // The failure that led here is the one to report; a lifecycle
            // rule removes what is left.
        }
    };
    try {
        std::string listed;
        std::uint64_t number = 1;
        // S3 numbers parts from 1. The last one takes what remains: 20 MiB in 8 MiB parts gives
        // lengths of 8, 8 and 4 MiB.
        for (std::uint64_t offset = 0; offset < size; offset += part_size, ++number) {
            const std::uint64_t length = std::min(part_size, size - offset);
            const std::string digest = file_digest(from, offset, length);
            Call part;
            part.method = "PUT";
            part.key = name;
            part.query = {{"partNumber", std::to_string(number)}, {"uploadId", *upload_id}};
            part.headers = {{"x-amz-checksum-sha256", quvela::base64_encode(digest)}};
            part.body = https::FileRange{from, offset, length};
            part.payload_hash = signing::hex(digest);
            part.time_limit = https::transfer_time_limit(length);
            const https::Response response = send(part);
            const std::optional<std::string> etag = response.header("etag");
            // The completing request must quote each part's ETag, so a part without one could not
            // be joined.
            if (!etag || etag->empty()) service_failed("S3 did not name an uploaded part");
            // S3 wants the list in ascending part order, which the loop provides. ETags come with
            // double quotes around them, which xml_escape writes as &quot;.
            listed += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + xml_escape(*etag) +
                      "</ETag><ChecksumSHA256>" + quvela::base64_encode(digest) + "</ChecksumSHA256></Part>";
        }
        Call complete;
        complete.method = "POST";
        complete.key = name;
        complete.query = {{"uploadId", *upload_id}};
        const std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
                                 listed + "</CompleteMultipartUpload>";
        // Set by hand because send_signed takes an empty hash to mean an empty body.
        complete.payload_hash = quvela::sha256_hex(body);
        complete.body = body;
        complete.headers = {{"Content-Type", "application/xml"}};
        complete.repeat = https::Repeat::never;
        // S3 may take minutes over a large object, sending white space meanwhile.
        complete.time_limit = https::transfer_time_limit(size);
        // The result tag is searched for without its closing bracket because the element may carry
        // an xmlns attribute. An answer with neither a result nor an error also counts as a
        // failure.
        const std::string answer = send(complete).body;
        // S3 may report a failure after its 200 status line.
        if (answer.find("<Error>") != std::string::npos || answer.find("<CompleteMultipartUploadResult") == std::string::npos)
            service_failed("S3 failed to complete the multipart upload");
    } catch (...) {
        // Runs for failures of every type, an unreadable file included. The bare throw then passes
        // on the original exception, not one handled inside abort.
        abort();
        throw;
    }
}

std::unique_ptr<ObjectStore> make_store(https::Client& client, const StageLocation& location,
                                        const Environment& environment) {
    Options options;
    // The bucket name is taken over unchecked here; the S3Store constructor checks it and refuses
    // a bad one.
    options.bucket = location.bucket;
    options.expected_bucket_owner = location.expected_bucket_owner;
    // Left empty when neither variable is set, which makes the first send ask S3 for the region.
    options.region = environment_region(environment).value_or("");
    // Each renewal walks the whole credential chain again. The environment is copied into the
    // source, but the client is held by reference and must outlive the store.
    Renewing<signing::Credentials>::Source source = [&client, environment] {
        return resolve_expiring_credentials(client, environment);
    };
    return std::make_unique<S3Store>(client, std::move(source), std::move(options));
}

}  // namespace quvela::worker::s3
