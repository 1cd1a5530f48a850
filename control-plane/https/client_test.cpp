/*
 * Drives the HTTPS client against a local echo server and checks both what the caller gets and
 * what the server logged. The fixture's tests share one server, so faults and the request log are
 * cleared before each test, and again inside a test wherever a count must start from nothing. A
 * test scripts faults as JSON, performs a request through a client that trusts the test CA, then
 * compares the reply or the failure with the log. Waits between attempts are read back from the
 * client that made them, so a test that checks them keeps that client in a variable.
 */
#include "https/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "support/cloud/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace quvela::https {
namespace {

using cloud::testing::ECHO_PRODUCTION_NAME;
using cloud::testing::shared_echo;
using cloud::testing::StandIn;
using cloud::testing::TestClient;

// The bytes the echo server's /bytes/N replies are compared with. The period of 251 is prime, so
// it never lines up with buffers sized in powers of two: byte 256 holds 5, not 0, and a chunk that
// is lost, doubled or shifted changes the content even when the length is right.
std::string pattern(std::size_t length) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

class HttpsClient : public ::testing::Test {
protected:
    // The server outlives a single test. A fault with "times": -1 would otherwise go on answering
    // the next test's requests, and old log entries would spoil its counts.
    void SetUp() override {
        server().clear_faults();
        server().clear_requests();
    }
    const StandIn& server() { return *shared_echo().server; }
    // Each call builds a separate client with its own connections and its own record of waits.
    // Tests about reuse or back-off therefore hold one client across their requests.
    TestClient client() { return TestClient(shared_echo().ca.cert, {server().connect_to(ECHO_PRODUCTION_NAME)}); }

    // Returns a copy of the failure for the caller to inspect. Another type of exception passes
    // through and fails the test by itself. After an unexpected success the returned value is only
    // a filler: the failure is already recorded, so a check that happens to match `unreachable`
    // cannot hide it.
    static ProviderHttpError failure_of(const Client& client, const Request& request) {
        try {
            client.perform(request);
        } catch (const ProviderHttpError& error) {
            return error;
        }
        ADD_FAILURE() << "the request succeeded";
        return ProviderHttpError(FailureKind::unreachable, -1, std::nullopt);
    }
};

TEST_F(HttpsClient, MethodsCarryTheirBodiesAndHeadersBothWays) {
    quvela::testing::TempDir dir;
    const std::string content = pattern(300000);
    files::write_atomic(dir / "body.bin", content, {.sync = false});
    // Bytes 1000 to 200999 of the 300000, so ignoring either the offset or the length would change
    // the digest. The range starts with the value 247 (1000 % 251), unlike the file, which starts
    // with 0.
    const std::string range = content.substr(1000, 200000);

    struct Case {
        std::string method;
        std::string path;
        std::variant<std::monostate, std::string, FileRange> body;
        std::string expected_reply;
        std::uint64_t sent_size;
        std::string sent_sha256;
    };
    // Each row gives the reply the caller must see and the size and digest the server must have
    // received. The two differ in direction: the GET sends nothing and receives 70000 bytes, while
    // the PUT sends 200000 bytes and receives a short JSON text.
    const std::vector<Case> cases = {
        {"GET", "/bytes/70000", {}, pattern(70000), 0, sha256_hex(std::string())},
        {"PUT", "/sink/range", FileRange{dir / "body.bin", 1000, 200000},
         R"({"sha256": ")" + sha256_hex(range) + R"(", "size": 200000})", 200000, sha256_hex(range)},
        {"POST", "/sink/text", std::string("{\"a\":1}"),
         R"({"sha256": ")" + sha256_hex(std::string("{\"a\":1}")) + R"(", "size": 7})", 7,
         sha256_hex(std::string("{\"a\":1}"))},
        {"POST", "/empty", {}, R"({"method": "POST", "path": "/empty"})", 0, sha256_hex(std::string())},
        {"DELETE", "/thing", {}, R"({"method": "DELETE", "path": "/thing"})", 0, sha256_hex(std::string())},
        {"HEAD", "/bytes/5", {}, "", 0, sha256_hex(std::string())},
    };
    const TestClient c = client();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.method + " " + test.path);
        // Cleared for each case, so the single log entry expected below belongs to this case's
        // request.
        server().clear_requests();
        Request request;
        request.method = test.method;
        request.url = std::string("https://") + ECHO_PRODUCTION_NAME + test.path;
        request.headers = {{"X-Quvela-Test", "value one"}, {"X-Quvela-Empty", ""}};
        request.body = test.body;
        const Response response = c.perform(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, test.expected_reply);
        EXPECT_TRUE(response.header("content-type").has_value());
        // A HEAD reply announces the length a GET would have, 5 here, but carries no body. A
        // client that waited for those 5 bytes would hang or fail instead of returning an empty
        // body.
        if (test.method == "HEAD") {
            EXPECT_EQ(response.header("content-length"), "5");
        }
        const auto log = server().requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].at("method").as_string(), test.method);
        EXPECT_EQ(log[0].at("body_size"), Json(static_cast<std::int64_t>(test.sent_size)));
        EXPECT_EQ(log[0].at("body_sha256").as_string(), test.sent_sha256);
        // Both arrive, the empty one too.
        bool saw_header = false, saw_empty = false;
        // Both flags start false, so a header that never arrived fails the checks just as a wrong
        // value does. The empty one needs its own check because libcurl takes a line of "Name:"
        // with nothing after it as an order to leave that header out.
        for (const Json& header : log[0].at("headers").as_array()) {
            if (header.as_array()[0].as_string() == "X-Quvela-Test")
                saw_header = header.as_array()[1].as_string() == "value one";
            if (header.as_array()[0].as_string() == "X-Quvela-Empty")
                saw_empty = header.as_array()[1].as_string().empty();
        }
        EXPECT_TRUE(saw_header);
        EXPECT_TRUE(saw_empty);
    }
}

TEST_F(HttpsClient, RepliesAreCappedWhileTheyAreRead) {
    const TestClient c = client();
    Request request;
    request.url = server().url("/bytes/1024");
    // The cap is inclusive: a reply of exactly 1024 bytes passes, and one of 1025 is refused.
    request.response_cap = 1024;
    EXPECT_EQ(c.perform(request).body, pattern(1024));
    request.url = server().url("/bytes/1025");
    EXPECT_EQ(failure_of(c, request).kind(), FailureKind::too_large);

    // A file sink: the byte over its cap is refused, and a good reply lands
    // after what the file held.
    quvela::testing::TempDir dir;
    const int fd = ::open((dir / "out.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Leaves the descriptor's offset at 4, which the sink takes as its start.
    ASSERT_EQ(::write(fd, "head", 4), 4);
    {
        FileSink sink(fd, 4096);
        request.sink = &sink;
        request.url = server().url("/bytes/4097");
        EXPECT_EQ(failure_of(c, request).kind(), FailureKind::too_large);
    }
    // The refused reply may have left bytes behind, so the file is cut back to "head". ftruncate
    // does not move the descriptor's offset, so the seek is needed too: a sink built at a later
    // offset would leave a gap of zero bytes after "head".
    ASSERT_EQ(::ftruncate(fd, 4), 0);
    ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
    FileSink sink(fd, 4096);
    // The request still points at the sink of the closed block, so it must be given the new one
    // before it is performed again.
    request.sink = &sink;
    request.url = server().url("/bytes/4096");
    EXPECT_EQ(c.perform(request).body, "");
    ::close(fd);
    EXPECT_EQ(files::read_file(dir / "out.bin"), "head" + pattern(4096));
}

TEST_F(HttpsClient, RedirectsAreRefusedNotFollowed) {
    // The Location is a path this server does answer, so a client that followed it would get a
    // normal reply and leave a second entry in the log. With -1 the fault applies to each matching
    // request.
    server().set_faults(parse_json(
        R"([{"path": "/moved", "times": -1, "status": 302, "headers": [["Location", "/bytes/3"]]}])"));
    Request request;
    request.url = server().url("/moved");
    const ProviderHttpError error = failure_of(client(), request);
    EXPECT_EQ(error.kind(), FailureKind::redirect);
    EXPECT_EQ(error.status(), 302);
    EXPECT_EQ(server().requests().size(), 1u);
}

TEST_F(HttpsClient, AStalledReplyEndsAtTheStallLimit) {
    server().set_faults(parse_json(R"([{"path": "/bytes/", "stall": 8}])"));
    Request request;
    request.url = server().url("/bytes/100000");
    // One second in place of the 60-second default, so the test need not wait that long.
    request.stall_timeout = std::chrono::milliseconds(1000);
    EXPECT_EQ(failure_of(client(), request).kind(), FailureKind::stalled);
    // Never repeated, even for a GET.
    EXPECT_EQ(server().requests().size(), 1u);
}

TEST_F(HttpsClient, OnlyRequestsSafeToRepeatAreRetried) {
    struct Case {
        std::string name;
        std::string faults;
        std::string method;
        Repeat repeat;
        std::size_t requests;
        std::optional<FailureKind> failure;
        std::vector<std::chrono::milliseconds> backoffs;
        bool after_an_exchange = false;
    };
    using std::chrono::milliseconds;
    // An empty `failure` means that the request succeeds at its second attempt. `backoffs` lists
    // the expected waits in order, one fewer than the attempts: the GET that fails every time
    // makes 4 requests with waits of 500, 1000 and 2000 ms. A fault without "times" is spent on
    // one request. The Retry-After of 2 seconds replaces the first wait of 500 ms with 2000 ms.
    const std::vector<Case> cases = {
        {"a 503 GET", R"([{"status": 503}])", "GET", Repeat::by_method, 2, {}, {milliseconds(500)}},
        {"a 503 POST", R"([{"status": 503}])", "POST", Repeat::by_method, 1, FailureKind::server, {}},
        {"a 503 POST marked safe", R"([{"status": 503}])", "POST", Repeat::safe, 2, {}, {milliseconds(500)}},
        {"a 429 with Retry-After", R"([{"status": 429, "headers": [["Retry-After", "2"]]}])", "GET",
         Repeat::by_method, 2, {}, {milliseconds(2000)}},
        {"a drop mid-body", R"([{"drop": "mid_body"}])", "GET", Repeat::by_method, 2, {}, {milliseconds(500)}},
        {"a PUT done, then its reply lost", R"([{"then_fail": true}])", "PUT", Repeat::by_method, 2, {},
         {milliseconds(500)}},
        {"a POST done, then its reply lost", R"([{"then_fail": true}])", "POST", Repeat::by_method, 1,
         FailureKind::unreachable, {}},
        // After a first exchange, on a connection that was open already.
        {"a POST after a GET, its reply lost", R"([{"method": "POST", "then_fail": true}])", "POST",
         Repeat::by_method, 1, FailureKind::unreachable, {}, true},
        {"a POST marked never, dropped", R"([{"method": "POST", "drop": "before_reply"}])", "POST", Repeat::never,
         1, FailureKind::unreachable, {}, true},
        {"a PUT that never says no", R"([{"status": 500, "times": -1}])", "PUT", Repeat::never, 1,
         FailureKind::server, {}},
        {"a GET failing every time", R"([{"status": 502, "times": -1}])", "GET", Repeat::by_method,
         static_cast<std::size_t>(DEFAULT_ATTEMPTS), FailureKind::server,
         {milliseconds(500), milliseconds(1000), milliseconds(2000)}},
        {"a 404", R"([{"status": 404}])", "GET", Repeat::by_method, 1, FailureKind::refused, {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        server().clear_requests();
        server().set_faults(parse_json(test.faults));
        // A new client for each case, so neither an open connection nor a recorded wait carries
        // over from the case before.
        const TestClient c = client();
        // Opens the connection that the tested POST then reuses. The faults of these cases name
        // the method POST, so this GET passes without using them up. Reuse matters because libcurl
        // may itself resend a request when a reused connection dies before a reply; the count of
        // one request shows that the POST was not sent twice behind the caller's back.
        if (test.after_an_exchange) {
            Request first;
            first.url = server().url("/bytes/1");
            c.perform(first);
            server().clear_requests();
        }
        Request request;
        request.method = test.method;
        request.url = server().url(test.method == "GET" ? "/bytes/50000" : "/sink/x");
        if (test.method != "GET") request.body = std::string("payload");
        request.repeat = test.repeat;
        if (test.failure) {
            EXPECT_EQ(failure_of(c, request).kind(), *test.failure);
        } else {
            const Response response = c.perform(request);
            // Each succeeding case fails exactly once first.
            EXPECT_EQ(response.attempts, 2);
            if (test.method == "GET") {
                // An exact match also shows that a retry starts the body over: after the drop in
                // mid-body, keeping the first part would make the result longer than 50000 bytes.
                EXPECT_EQ(response.body, pattern(50000));
            }
        }
        EXPECT_EQ(server().requests().size(), test.requests);
        EXPECT_EQ(c.backoffs(), test.backoffs);
    }
}

TEST_F(HttpsClient, AProductionNameIsReachedOnlyWithTheTestCa) {
    Request request;
    request.url = std::string("https://") + ECHO_PRODUCTION_NAME + "/bytes/3";
    EXPECT_EQ(client().perform(request).body, pattern(3));
    // The system's trust store does not know the test CA: the handshake
    // fails, nothing is retried and no request arrives.
    const TestClient system_store("", {server().connect_to(ECHO_PRODUCTION_NAME)});
    server().clear_requests();
    EXPECT_EQ(failure_of(system_store, request).kind(), FailureKind::unreachable);
    EXPECT_TRUE(server().requests().empty());
    EXPECT_TRUE(system_store.backoffs().empty());
    // The certificate names no other host.
    const TestClient other_name(shared_echo().ca.cert, {server().connect_to("storage.googleapis.com")});
    request.url = "https://storage.googleapis.com/bytes/3";
    EXPECT_EQ(failure_of(other_name, request).kind(), FailureKind::unreachable);
}

TEST_F(HttpsClient, ConnectionsAreReusedUnlessAFreshOneIsAsked) {
    const TestClient c = client();
    Request request;
    request.url = server().url("/bytes/10");
    c.perform(request);
    c.perform(request);
    // Stays set for both remaining requests. The third may not take the open connection, and the
    // fourth may not take the third's, so the log shows a change of connection before each of
    // them.
    request.fresh_connection = true;
    c.perform(request);
    c.perform(request);
    const auto log = server().requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].at("connection"), log[1].at("connection"));
    EXPECT_NE(log[1].at("connection"), log[2].at("connection"));
    EXPECT_NE(log[2].at("connection"), log[3].at("connection"));
}

TEST_F(HttpsClient, AProviderErrorCarriesItsCodeButNoBodyOrUrl) {
    server().set_faults(parse_json(
        R"([{"status": 403, "times": -1, "body": "<Error><Code>AccessDenied</Code><Detail>secret-body</Detail></Error>"}])"));
    Request request;
    // The query, the header and the reply's body each hold the word "secret", so one search of the
    // failure's text below covers all three.
    request.url = server().url("/sink/object?X-Amz-Signature=secret-token");
    request.headers = {{"Authorization", "Bearer secret-header"}};
    struct Case {
        std::string name;
        std::string code;
        std::optional<std::string> expected;
    };
    // A code is kept only when it has an acceptable form. One with a space or of 129 characters is
    // dropped, and the failure is still reported with its kind and status.
    for (const Case& test : std::vector<Case>{{"a code", "AccessDenied", "AccessDenied"},
                                              {"a code with a space", "Access Denied", std::nullopt},
                                              {"a code too long", std::string(129, 'A'), std::nullopt}}) {
        SCOPED_TRACE(test.name);
        std::string seen_body;
        // Captures this round's locals by reference, so it has to be set anew in each round before
        // the request is performed.
        request.service_code = [&](long, const Headers&, std::string_view body) -> std::optional<std::string> {
            seen_body = std::string(body);
            return test.code;
        };
        const ProviderHttpError error = failure_of(client(), request);
        EXPECT_EQ(error.kind(), FailureKind::refused);
        EXPECT_EQ(error.status(), 403);
        EXPECT_EQ(error.service_code(), test.expected);
        // Proves that the body did reach the code reader; its absence from the text is then a
        // matter of what the failure keeps.
        EXPECT_NE(seen_body.find("AccessDenied"), std::string::npos);
        const std::string text = error.what();
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

// What users read of a failed exchange: the service and the operation (or
// the method and the path, never the query), the status and the provider's
// code, and for a provider out of reach, its host and what to check.
TEST_F(HttpsClient, AFailureNamesItsServiceOperationStatusAndCode) {
    struct Case {
        std::string name;
        std::string method;
        std::string operation;
        Json faults;
        std::optional<std::string> code;
        std::string text;
    };
    // The texts are compared whole, so a query that slipped into the path would fail them. Without
    // an operation the method and path stand in, as in "GET /sink/object". A code of "403" beside
    // status 403 is left out, giving "HTTP 403." and not "HTTP 403 403.".
    const std::vector<Case> cases = {
        {"a refusal with a code", "POST", "DescribeThings",
         parse_json(R"([{"status": 403, "times": -1, "body": "no-secret-here"}])"), "AccessDeniedException",
         "Test service refused DescribeThings: HTTP 403 AccessDeniedException."},
        {"a refusal named by its path", "GET", "", parse_json(R"([{"status": 404, "times": -1}])"), std::nullopt,
         "Test service refused GET /sink/object: HTTP 404."},
        {"a code that is only the status", "HEAD", "HeadThing", parse_json(R"([{"status": 403, "times": -1}])"), "403",
         "Test service refused HeadThing: HTTP 403."},
        {"a redirect", "GET", "GetThing", parse_json(R"([{"status": 301, "times": -1}])"), std::nullopt,
         "Test service answered GetThing with a redirect (HTTP 301), which is never followed; check the profile's "
         "endpoint."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().set_faults(c.faults);
        Request request;
        request.method = c.method;
        request.url = server().url("/sink/object?X-Amz-Signature=secret-token");
        request.repeat = Repeat::never;
        request.service = "Test service";
        request.operation = c.operation;
        const std::optional<std::string> code = c.code;
        request.service_code = [code](long, const Headers&, std::string_view) { return code; };
        const ProviderHttpError error = failure_of(client(), request);
        EXPECT_EQ(std::string(error.what()), c.text);
        EXPECT_TRUE(shown_text(error)) << "a provider's failure is told as composed";
    }

    // Nothing listens: the host is named, with what to check.
    Request request;
    // This address has no routing entry in the client, so the connection is really tried and
    // turned down on loopback. The text names the port along with the host.
    request.url = "https://127.0.0.1:1/v1/things";
    request.service = "Test service";
    request.operation = "ListThings";
    EXPECT_EQ(std::string(failure_of(client(), request).what()),
              "Test service could not be reached securely at 127.0.0.1:1 for ListThings; check the network connection "
              "and the profile's region or endpoint.");
}

TEST(HttpsBackoff, DoublesToItsBoundAndHonoursAShortRetryAfter) {
    using std::chrono::milliseconds;
    // Attempt n waits 500 ms doubled n - 2 times, since attempt 2 is the first to wait. Attempt 20
    // would come to 18 doublings, over 131 million ms, and gets the bound of 20000 ms.
    EXPECT_EQ(backoff_before(2, std::nullopt), milliseconds(500));
    EXPECT_EQ(backoff_before(3, std::nullopt), milliseconds(1000));
    EXPECT_EQ(backoff_before(20, std::nullopt), LONGEST_BACKOFF);
    EXPECT_EQ(backoff_before(2, "3"), milliseconds(3000));
    // Beyond the bound, or a date: the doubling applies.
    EXPECT_EQ(backoff_before(2, "3600"), milliseconds(500));
    // A server may send Retry-After as a date instead of a number; such text must neither fail nor
    // be read as a count of seconds.
    EXPECT_EQ(backoff_before(2, "Wed, 21 Oct 2015 07:28:00 GMT"), milliseconds(500));
}

}  // namespace
}  // namespace quvela::https
