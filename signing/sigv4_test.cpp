// Signature Version 4 against AWS's published examples: the signature test
// suite's requests (service "service" at example.amazonaws.com), S3's
// documented examples, and the IAM example of the signing-key derivation.
#include "sigv4.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "portable/json.hpp"
#include "portable/sha256.hpp"
#include "support/python.hpp"

namespace quvela::signing {
namespace {

const Credentials SUITE_CREDENTIALS{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
const Credentials S3_CREDENTIALS{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};
const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
    std::string name;
    Request request;
    Credentials credentials;
    Scope scope;
    std::string date;
    std::string signed_headers;
    std::string signature;
};

TEST(SigV4, PublishedExamplesSignAsAwsDocumentsThem) {
    const Vector vectors[] = {
        {.name = "get-vanilla",
         .request = {.method = "GET", .host = "example.amazonaws.com", .path = "/", .payload_hash = EMPTY_SHA256},
         .credentials = SUITE_CREDENTIALS,
         .scope = {"us-east-1", "service"},
         .date = "20150830T123600Z",
         .signed_headers = "host;x-amz-date",
         .signature = "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {.name = "get-vanilla-query-order-key-case",
         .request = {.method = "GET",
                     .host = "example.amazonaws.com",
                     .path = "/",
                     .query = {{"Param2", "value2"}, {"Param1", "value1"}},
                     .payload_hash = EMPTY_SHA256},
         .credentials = SUITE_CREDENTIALS,
         .scope = {"us-east-1", "service"},
         .date = "20150830T123600Z",
         .signed_headers = "host;x-amz-date",
         .signature = "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {.name = "get-vanilla-empty-query-key",
         .request = {.method = "GET",
                     .host = "example.amazonaws.com",
                     .path = "/",
                     .query = {{"Param1", "value1"}},
                     .payload_hash = EMPTY_SHA256},
         .credentials = SUITE_CREDENTIALS,
         .scope = {"us-east-1", "service"},
         .date = "20150830T123600Z",
         .signed_headers = "host;x-amz-date",
         .signature = "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
        {.name = "get-vanilla-utf8-query",
         .request = {.method = "GET",
                     .host = "example.amazonaws.com",
                     .path = "/",
                     .query = {{"\xE1\x88\xB4", "bar"}},
                     .payload_hash = EMPTY_SHA256},
         .credentials = SUITE_CREDENTIALS,
         .scope = {"us-east-1", "service"},
         .date = "20150830T123600Z",
         .signed_headers = "host;x-amz-date",
         .signature = "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        {.name = "get-header-value-trim",
         .request = {.method = "GET",
                     .host = "example.amazonaws.com",
                     .path = "/",
                     .headers = {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
                     .payload_hash = EMPTY_SHA256},
         .credentials = SUITE_CREDENTIALS,
         .scope = {"us-east-1", "service"},
         .date = "20150830T123600Z",
         .signed_headers = "host;my-header1;my-header2;x-amz-date",
         .signature = "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        {.name = "post-vanilla",
         .request = {.method = "POST", .host = "example.amazonaws.com", .path = "/", .payload_hash = EMPTY_SHA256},
         .credentials = SUITE_CREDENTIALS,
         .scope = {"us-east-1", "service"},
         .date = "20150830T123600Z",
         .signed_headers = "host;x-amz-date",
         .signature = "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {.name = "post-x-www-form-urlencoded",
         .request = {.method = "POST",
                     .host = "example.amazonaws.com",
                     .path = "/",
                     .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                     .payload_hash = sha256_hex("Param1=value1")},
         .credentials = SUITE_CREDENTIALS,
         .scope = {"us-east-1", "service"},
         .date = "20150830T123600Z",
         .signed_headers = "content-type;host;x-amz-date",
         .signature = "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
        {.name = "iam-list-users",
         .request = {.method = "GET",
                     .host = "iam.amazonaws.com",
                     .path = "/",
                     .query = {{"Version", "2010-05-08"}, {"Action", "ListUsers"}},
                     .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                     .payload_hash = EMPTY_SHA256},
         .credentials = SUITE_CREDENTIALS,
         .scope = {"us-east-1", "iam"},
         .date = "20150830T123600Z",
         .signed_headers = "content-type;host;x-amz-date",
         .signature = "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
        {.name = "s3-get-object-range",
         .request = {.method = "GET",
                     .host = "examplebucket.s3.amazonaws.com",
                     .path = "/test.txt",
                     .headers = {{"Range", "bytes=0-9"}},
                     .payload_hash = EMPTY_SHA256},
         .credentials = S3_CREDENTIALS,
         .scope = {"us-east-1", "s3"},
         .date = "20130524T000000Z",
         .signed_headers = "host;range;x-amz-content-sha256;x-amz-date",
         .signature = "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        // The key's "$" is encoded once, as S3 wants it.
        {.name = "s3-put-object",
         .request = {.method = "PUT",
                     .host = "examplebucket.s3.amazonaws.com",
                     .path = "/test$file.text",
                     .headers = {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                                 {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                     .payload_hash = sha256_hex("Welcome to Amazon S3.")},
         .credentials = S3_CREDENTIALS,
         .scope = {"us-east-1", "s3"},
         .date = "20130524T000000Z",
         .signed_headers = "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
         .signature = "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {.name = "s3-get-bucket-lifecycle",
         .request = {.method = "GET",
                     .host = "examplebucket.s3.amazonaws.com",
                     .path = "/",
                     .query = {{"lifecycle", ""}},
                     .payload_hash = EMPTY_SHA256},
         .credentials = S3_CREDENTIALS,
         .scope = {"us-east-1", "s3"},
         .date = "20130524T000000Z",
         .signed_headers = "host;x-amz-content-sha256;x-amz-date",
         .signature = "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {.name = "s3-list-objects",
         .request = {.method = "GET",
                     .host = "examplebucket.s3.amazonaws.com",
                     .path = "/",
                     .query = {{"prefix", "J"}, {"max-keys", "2"}},
                     .payload_hash = EMPTY_SHA256},
         .credentials = S3_CREDENTIALS,
         .scope = {"us-east-1", "s3"},
         .date = "20130524T000000Z",
         .signed_headers = "host;x-amz-content-sha256;x-amz-date",
         .signature = "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.name);
        Signed out = sign(vector.request, vector.credentials, vector.scope, vector.date);
        EXPECT_EQ(out.signed_headers, vector.signed_headers);
        EXPECT_EQ(out.signature, vector.signature) << out.canonical_request;
        EXPECT_EQ(out.authorization, "AWS4-HMAC-SHA256 Credential=" + vector.credentials.access_key_id + "/" +
                                         vector.date.substr(0, 8) + "/" + vector.scope.region + "/" +
                                         vector.scope.service + "/aws4_request, SignedHeaders=" +
                                         vector.signed_headers + ", Signature=" + vector.signature);
    }
}

TEST(SigV4, TheDocumentedSigningKeyDerivation) {
    EXPECT_EQ(hex(signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", {"us-east-1", "iam"})),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, PathsAreEncodedOnceForS3AndTwiceForOtherServices) {
    struct Case {
        std::string path;
        std::string service;
        std::string wire;
        std::string canonical;
    };
    const Case cases[] = {
        {"/stages/a b/é.txt", "s3", "/stages/a%20b/%C3%A9.txt", "/stages/a%20b/%C3%A9.txt"},
        {"/stages/a b/é.txt", "batch", "/stages/a%20b/%C3%A9.txt", "/stages/a%2520b/%25C3%25A9.txt"},
        {"/v1/describejobs", "batch", "/v1/describejobs", "/v1/describejobs"},
        {"/k~e_y-1.2+3=", "s3", "/k~e_y-1.2%2B3%3D", "/k~e_y-1.2%2B3%3D"},
        {"", "logs", "/", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.service);
        EXPECT_EQ(wire_path(c.path), c.wire);
        EXPECT_EQ(canonical_path(c.path, c.service), c.canonical);
    }
}

TEST(SigV4, SessionTokensAndS3PayloadHashesAreSentAndSigned) {
    Credentials temporary = S3_CREDENTIALS;
    temporary.session_token = "FwoGZXIvYXdzEXAMPLE//token+/=";
    Request request{.method = "PUT",
                    .host = "bucket.s3.us-east-1.amazonaws.com",
                    .path = "/k",
                    .payload_hash = std::string(UNSIGNED_PAYLOAD)};
    Signed out = sign(request, temporary, {"us-east-1", "s3"}, "20261217T010000Z");
    EXPECT_EQ(out.signed_headers, "host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
    auto value = [&](std::string_view name) {
        for (const auto& [n, v] : out.headers)
            if (n == name) return v;
        return std::string("(absent)");
    };
    EXPECT_EQ(value("X-Amz-Security-Token"), *temporary.session_token);
    EXPECT_EQ(value("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(value("Host"), "bucket.s3.us-east-1.amazonaws.com");
    EXPECT_NE(out.canonical_request.find("x-amz-security-token:FwoGZXIvYXdzEXAMPLE//token+/=\n"), std::string::npos);
    EXPECT_TRUE(out.canonical_request.ends_with("\nUNSIGNED-PAYLOAD"));

    // The token changes the signature; other services send no payload header.
    EXPECT_NE(out.signature, sign(request, S3_CREDENTIALS, {"us-east-1", "s3"}, "20261217T010000Z").signature);
    request.payload_hash = EMPTY_SHA256;
    Signed batch = sign(request, temporary, {"us-east-1", "batch"}, "20261217T010000Z");
    EXPECT_EQ(batch.signed_headers, "host;x-amz-date;x-amz-security-token");
}

TEST(SigV4, RefusesWhatCannotBeSignedSafely) {
    const Request good{.host = "h", .path = "/", .payload_hash = EMPTY_SHA256};
    struct Case {
        std::string name;
        Request request;
        Credentials credentials;
        std::string date;
    };
    Request line_break = good;
    line_break.headers = {{"X-Note", "a\r\nInjected: 1"}};
    Request bad_name = good;
    bad_name.headers = {{"Bad Name", "v"}};
    Request signed_already = good;
    signed_already.headers = {{"Authorization", "x"}};
    Request no_hash = good;
    no_hash.payload_hash.clear();
    const Case cases[] = {
        {"a header value with a line break", line_break, SUITE_CREDENTIALS, "20150830T123600Z"},
        {"a header name with a space", bad_name, SUITE_CREDENTIALS, "20150830T123600Z"},
        {"an Authorization header already", signed_already, SUITE_CREDENTIALS, "20150830T123600Z"},
        {"no payload hash", no_hash, SUITE_CREDENTIALS, "20150830T123600Z"},
        {"no secret", good, {"AKID", "", std::nullopt}, "20150830T123600Z"},
        {"a malformed date", good, SUITE_CREDENTIALS, "2015-08-30T12:36:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(sign(c.request, c.credentials, {"us-east-1", "service"}, c.date), std::invalid_argument);
    }
}

TEST(SigV4, DatesAreUtcInTheCompactForm) {
    // 2015-08-30T12:36:00Z
    EXPECT_EQ(amz_date(std::chrono::system_clock::time_point(std::chrono::seconds(1440938160))), "20150830T123600Z");
}

// Debian's awscli carries its own copy of the AWS signer: it signs each
// request (at its own clock), and ours must give the same signature at the
// date it chose; the AWS stand-in's check takes both, and refuses ours made
// with a wrong secret.
constexpr const char* BOTOCORE_SIGNER = R"(
import json, sys
sys.path.insert(0, "/usr/lib/python3/dist-packages/awscli")
from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
out = []
for case in json.load(sys.stdin):
    credentials = Credentials(case["key"], case["secret"], case.get("token"))
    request = AWSRequest(method=case["method"], url=case["url"], data=case["body"].encode("utf-8"),
                         headers=dict(case["headers"]))
    signer = S3SigV4Auth if case["service"] == "s3" else SigV4Auth
    signer(credentials, case["service"], case["region"]).add_auth(request)
    out.append({"date": request.headers["X-Amz-Date"], "authorization": request.headers["Authorization"],
                "headers": [[name, value] for name, value in request.headers.items()]})
print(json.dumps(out))
)";

// The AWS stand-in of tests/support/cloud, in this process on a loopback
// port (plain HTTP: its signature check is what is asked), sent each request
// exactly as given: method, wire path, headers and body. Each answer is what
// the check said: "accepted" or the code it refused with.
constexpr const char* STAND_IN_CHECK = R"(
import http.client, json, os, re, shutil, sys, tempfile, threading
sys.path.insert(0, sys.argv[1])
import aws_service, https_base
outcomes = []
class Checked(aws_service.Aws):
    def check_signature(self, *args, **kwargs):
        try:
            answer = super().check_signature(*args, **kwargs)
        except aws_service.Refused as refused:
            outcomes.append(re.search(rb"<Code>(.*?)</Code>", refused.reply.body).group(1).decode())
            raise
        outcomes.append("accepted")
        return answer
directory = tempfile.mkdtemp()
server = https_base.Server(("127.0.0.1", 0), Checked(directory), directory, None)
threading.Thread(target=server.serve_forever, daemon=True).start()
out = []
try:
    for request in json.load(sys.stdin):
        with open(os.path.join(directory, "settings.json"), "w") as handle:
            json.dump(request["settings"], handle)
        connection = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=30)
        connection.putrequest(request["method"], request["path"], skip_host=True, skip_accept_encoding=True)
        for name, value in request["headers"]:
            connection.putheader(name, value)
        body = request["body"].encode("utf-8")
        if body:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body or None)
        connection.getresponse().read()
        connection.close()
        out.append(outcomes[-1] if outcomes else "not checked")
        outcomes.clear()
finally:
    server.shutdown()
    shutil.rmtree(directory)
print(json.dumps(out))
)";

TEST(SigV4, SignsAsAwsCliSignsTheSameRequests) {
    struct Case {
        std::string name;
        Request request;
        std::string url;  // as botocore is given it: encoded once
        std::string body;
        Scope scope;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {.name = "an S3 key with non-ASCII characters and a listing query",
         .request = {.method = "GET",
                     .host = "bucket.s3.us-east-1.amazonaws.com",
                     .path = "/stages/donn\xC3\xA9" "es/r\xC3\xA9sultat 1.txt",
                     .query = {{"prefix", "donn\xC3\xA9" "es/"}, {"list-type", "2"}}},
         .url = "https://bucket.s3.us-east-1.amazonaws.com/stages/donn%C3%A9es/r%C3%A9sultat%201.txt"
                "?list-type=2&prefix=donn%C3%A9es%2F",
         .scope = {"us-east-1", "s3"}},
        {.name = "an S3 upload with a session token and user metadata",
         .request = {.method = "PUT",
                     .host = "s3.eu-west-1.amazonaws.com",
                     .path = "/dotted.bucket/a+b=c",
                     .headers = {{"x-amz-meta-quvela-sha256", "ab12"}, {"If-None-Match", "*"}}},
         .url = "https://s3.eu-west-1.amazonaws.com/dotted.bucket/a%2Bb%3Dc",
         .body = "hello",
         .scope = {"eu-west-1", "s3"},
         .token = "IQoJb3JpZ2luX2VjEXAMPLE/+=="},
        {.name = "an empty S3 body",
         .request = {.method = "DELETE", .host = "bucket.s3.us-east-1.amazonaws.com", .path = "/k",
                     .query = {{"uploadId", "u-1"}}},
         .url = "https://bucket.s3.us-east-1.amazonaws.com/k?uploadId=u-1",
         .scope = {"us-east-1", "s3"}},
        {.name = "a Batch call with a JSON body",
         .request = {.method = "POST",
                     .host = "batch.us-east-1.amazonaws.com",
                     .path = "/v1/describejobs",
                     .headers = {{"Content-Type", "application/json"}}},
         .url = "https://batch.us-east-1.amazonaws.com/v1/describejobs",
         .body = R"({"jobs":["1"]})",
         .scope = {"us-east-1", "batch"},
         .token = "FwoGZXIvYXdzEXAMPLE"},
        {.name = "a path of another service, encoded twice",
         .request = {.method = "GET", .host = "logs.us-east-1.amazonaws.com", .path = "/a b/\xC3\xA9"},
         .url = "https://logs.us-east-1.amazonaws.com/a%20b/%C3%A9",
         .scope = {"us-east-1", "logs"}},
    };
    JsonArray input;
    for (const auto& c : cases) {
        JsonArray headers;
        for (const auto& [name, value] : c.request.headers) headers.push_back(Json::array({name, value}));
        JsonObject item{{"key", Json("AKIDEXAMPLE")}, {"secret", Json("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")},
                        {"method", Json(c.request.method)}, {"url", Json(c.url)}, {"body", Json(c.body)},
                        {"headers", Json(headers)}, {"service", Json(c.scope.service)},
                        {"region", Json(c.scope.region)}};
        if (c.token) item.emplace_back("token", Json(*c.token));
        input.emplace_back(Json(item));
    }
    std::string output = testing::python_output(BOTOCORE_SIGNER, write_json(Json(input)));
    ASSERT_FALSE(output.empty());
    Json answers = parse_json(output);
    ASSERT_EQ(answers.size(), std::size(cases));

    // Each request as we send it, as awscli sends it, and as we send it
    // signed with a wrong secret, to the stand-in's check.
    auto headers_json = [](const Pairs& pairs) {
        JsonArray out;
        for (const auto& [name, value] : pairs) out.push_back(Json::array({name, value}));
        return Json(out);
    };
    JsonArray sent;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        Request request = c.request;
        request.payload_hash = sha256_hex(c.body);
        Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
        const std::string date = answers.at(i).at("date").as_string();
        const Signed ours = sign(request, credentials, c.scope, date);
        EXPECT_EQ(ours.authorization, answers.at(i).at("authorization").as_string()) << ours.canonical_request;
        std::string path = wire_path(request.path);
        if (!request.query.empty()) path += "?" + wire_query(request.query);
        EXPECT_EQ("https://" + request.host + path, c.url);

        JsonObject key{{"secret", Json(credentials.secret_access_key)}};
        if (c.token) key.emplace_back("token", Json(*c.token));
        const Json settings = Json::object({{"credentials", Json::object({{"AKIDEXAMPLE", Json(key)}})},
                                            {"region", Json(c.scope.region)}});
        Pairs cli = {{"Host", request.host}};
        for (const Json& pair : answers.at(i).at("headers").as_array())
            cli.emplace_back(pair.at(0).as_string(), pair.at(1).as_string());
        Credentials wrong = credentials;
        wrong.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEz";
        const Signed refused = sign(request, wrong, c.scope, date);
        for (const Pairs* headers : std::initializer_list<const Pairs*>{&ours.headers, &cli, &refused.headers})
            sent.push_back(Json::object({{"settings", settings}, {"method", Json(request.method)},
                                         {"path", Json(path)}, {"headers", headers_json(*headers)},
                                         {"body", Json(c.body)}}));
    }
    output = testing::python_output(STAND_IN_CHECK, write_json(Json(sent)), {QUVELA_TEST_SUPPORT_CLOUD_DIR});
    ASSERT_FALSE(output.empty());
    const Json checked = parse_json(output);
    ASSERT_EQ(checked.size(), 3 * std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(checked.at(3 * i).as_string(), "accepted") << "ours";
        EXPECT_EQ(checked.at(3 * i + 1).as_string(), "accepted") << "awscli's";
        EXPECT_EQ(checked.at(3 * i + 2).as_string(), "SignatureDoesNotMatch") << "a wrong secret";
    }
}

}  // namespace
}  // namespace quvela::signing
