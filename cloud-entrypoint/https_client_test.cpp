#include "https_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "compute/cloud/endpoints.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "portable/sha256.hpp"
#include "support/cloud/host_map.hpp"
#include "support/cloud/stand_in.hpp"
#include "support/cloud/worker_https_seams.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::worker {
namespace {

namespace fs = std::filesystem;
using cloud::testing::shared_echo;
using std::chrono::milliseconds;

// The echo stand-in's bytes: byte i is i % 251.
std::string pattern(std::size_t length) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

// A client that trusts the echo's test CA and sends the production name the
// echo's certificate carries to it.
testing::SeamedClient echo_client(bool trust_test_ca = true) {
    const auto& echo = shared_echo();
    return testing::SeamedClient(trust_test_ca ? echo.ca.cert.string() : std::string(),
                                 {echo.server->connect_to(cloud::testing::ECHO_PRODUCTION_NAME)});
}

struct Expected {
    long status = 200;                       // when it succeeds
    std::optional<https::FailureKind> fails;  // else how it fails
    std::size_t requests = 1;                // the stand-in saw this many
    std::vector<milliseconds> backoffs;
};

struct Case {
    const char* name;
    const char* method;
    const char* path;
    quvela::Json faults;
    std::function<void(https::Request&)> adjust;
    Expected expected;
    std::function<void(const https::Response&)> check;
};

TEST(WorkerHttpsClient, RepliesCapsFaultsAndRetriesAgainstTheEchoStandIn) {
    auto fault = [](const char* text) { return quvela::parse_json(text); };
    const quvela::Json none = quvela::Json::array();
    const Case cases[] = {
        {"a whole reply within its cap", "GET", "/bytes/1000", none, [](https::Request& r) { r.response_cap = 1000; },
         {}, [](const https::Response& r) { EXPECT_EQ(r.body, pattern(1000)); }},
        {"a byte over the cap", "GET", "/bytes/1001", none, [](https::Request& r) { r.response_cap = 1000; },
         {.fails = https::FailureKind::too_large}, {}},
        {"a chunked reply within its cap", "GET", "/chunked/2500", none,
         [](https::Request& r) { r.response_cap = 2500; }, {},
         [](const https::Response& r) {
             EXPECT_EQ(r.body, pattern(2500));
             EXPECT_EQ(r.header("transfer-encoding"), "chunked");
         }},
        // Its chunks' size lines are more than the header cap together.
        {"a long chunked reply", "GET", "/chunked/10000000", none, {}, {},
         [](const https::Response& r) { EXPECT_EQ(r.body, pattern(10000000)); }},
        {"a chunked reply a byte over the cap", "GET", "/chunked/2501", none,
         [](https::Request& r) { r.response_cap = 2500; }, {.fails = https::FailureKind::too_large}, {}},
        {"a redirect is not followed", "GET", "/moved",
         fault(R"([{"status": 302, "headers": [["Location", "https://127.0.0.1:1/elsewhere"]]}])"), {},
         {.fails = https::FailureKind::redirect}, {}},
        {"a stall ends the transfer and is not retried", "GET", "/bytes/200000", fault(R"([{"stall": 5}])"),
         [](https::Request& r) { r.stall_timeout = milliseconds(300); }, {.fails = https::FailureKind::stalled}, {}},
        {"a refusal is not retried", "GET", "/refused", fault(R"([{"status": 404, "times": -1}])"), {},
         {.fails = https::FailureKind::refused}, {}},
        {"a 503 before success: one back-off", "GET", "/bytes/10", fault(R"([{"status": 503}])"), {},
         {.requests = 2, .backoffs = {milliseconds(500)}}, {}},
        {"503 every time: four attempts, doubling back-off", "GET", "/bytes/10",
         fault(R"([{"status": 503, "times": -1}])"), {},
         {.fails = https::FailureKind::server,
          .requests = 4,
          .backoffs = {milliseconds(500), milliseconds(1000), milliseconds(2000)}},
         {}},
        {"a 429's Retry-After within 20 s is the wait", "GET", "/bytes/10",
         fault(R"([{"status": 429, "headers": [["Retry-After", "3"]]}])"), {},
         {.requests = 2, .backoffs = {milliseconds(3000)}}, {}},
        {"a Retry-After past 20 s is not", "GET", "/bytes/10",
         fault(R"([{"status": 429, "headers": [["Retry-After", "21"]]}])"), {},
         {.requests = 2, .backoffs = {milliseconds(500)}}, {}},
        // The back-off would take it past its time limit.
        {"503 with no time left for another attempt", "GET", "/bytes/10", fault(R"([{"status": 503, "times": -1}])"),
         [](https::Request& r) { r.time_limit = milliseconds(300); }, {.fails = https::FailureKind::server}, {}},
        {"a POST is not repeated after a 503", "POST", "/sink", fault(R"([{"status": 503}])"),
         [](https::Request& r) { r.body = std::string("x"); }, {.fails = https::FailureKind::server}, {}},
        {"a PUT whose reply was lost is repeated", "PUT", "/sink", fault(R"([{"then_fail": true}])"),
         [](https::Request& r) { r.body = std::string("payload"); }, {.requests = 2, .backoffs = {milliseconds(500)}},
         [](const https::Response& r) {
             EXPECT_EQ(r.attempts, 2);
             EXPECT_EQ(quvela::parse_json(r.body).at("size").as_int64(), 7);
         }},
        {"a POST whose reply was lost is not", "POST", "/sink", fault(R"([{"then_fail": true}])"),
         [](https::Request& r) { r.body = std::string("payload"); }, {.fails = https::FailureKind::unreachable}, {}},
        {"a POST the caller marked safe is", "POST", "/sink", fault(R"([{"then_fail": true}])"),
         [](https::Request& r) {
             r.body = std::string("payload");
             r.repeat = https::Repeat::safe;
         },
         {.requests = 2, .backoffs = {milliseconds(500)}}, {}},
        {"a drop mid-body starts the body over", "GET", "/bytes/300000", fault(R"([{"drop": "mid_body"}])"), {},
         {.requests = 2, .backoffs = {milliseconds(500)}},
         [](const https::Response& r) { EXPECT_EQ(r.body, pattern(300000)); }},
        {"headers go out as given", "GET", "/echo", none,
         [](https::Request& r) { r.headers = {{"X-Quvela-Probe", "one two"}}; }, {}, {}},
        // As a signer lists them: sent once each, as given.
        {"a signed request's Host and Content-Length", "PUT", "/sink/signed", none,
         [](https::Request& r) {
             r.body = std::string("12345");
             r.headers = {{"host", "S3.us-east-1.amazonaws.com"}, {"content-length", "5"}};
         },
         {}, [](const https::Response& r) { EXPECT_EQ(quvela::parse_json(r.body).at("size").as_int64(), 5); }},
    };
    const auto& echo = shared_echo();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        echo.server->set_faults(c.faults);
        echo.server->clear_requests();
        auto client = echo_client();
        https::Request request;
        request.method = c.method;
        request.url = std::string("https://") + cloud::testing::ECHO_PRODUCTION_NAME + c.path;
        if (c.adjust) c.adjust(request);
        std::optional<https::Response> response;
        std::optional<https::FailureKind> failure;
        try {
            response = client.perform(request);
        } catch (const https::HttpError& failed) {
            failure = failed.failure();
            EXPECT_EQ(failed.kind(), https::HTTP_FAILURE);
            // The message names the failure, never the address.
            EXPECT_EQ(std::string(failed.what()).find("amazonaws"), std::string::npos) << failed.what();
        }
        EXPECT_EQ(failure, c.expected.fails);
        if (response) {
            EXPECT_EQ(response->status, c.expected.status);
            if (c.check) c.check(*response);
        }
        const std::vector<quvela::Json> seen = echo.server->requests();
        EXPECT_EQ(seen.size(), c.expected.requests);
        EXPECT_EQ(client.backoffs(), c.expected.backoffs);
        for (const quvela::Json& entry : seen) {
            EXPECT_EQ(entry.at("method").as_string(), c.method);
            EXPECT_EQ(entry.at("path").as_string(), c.path);
            int host_sent = 0;
            int lengths = 0;
            for (const quvela::Json& header : entry.at("headers").as_array()) {
                const std::string name = quvela::text::ascii_lower(header.as_array().at(0).as_string());
                if (name == "content-length") ++lengths;
                if (name == "host" && quvela::text::ascii_lower(header.as_array().at(1).as_string()) ==
                                          cloud::testing::ECHO_PRODUCTION_NAME)
                    ++host_sent;
                if (name == "X-Quvela-Probe") EXPECT_EQ(header.as_array().at(1).as_string(), "one two");
            }
            EXPECT_EQ(host_sent, 1);
            EXPECT_LE(lengths, 1);
        }
    }
    echo.server->clear_faults();
}

// A plain-HTTP peer on loopback that answers each connection by a script
// of its own: what it writes, and when.
class ScriptedPeer {
public:
    using Script = std::function<void(const std::function<bool(std::string_view)>& send)>;
    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    void serve() {
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            // Until the client goes or the test ends.
            script_([&](std::string_view bytes) {
                return !stop_ && ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                     static_cast<ssize_t>(bytes.size());
            });
            ::close(connection);
        }
    }

    Script script_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WorkerHttpsClient, APeerThatTricklesOrNeverEndsEndsAtItsLimit) {
    using namespace std::chrono_literals;
    const auto trickle = [](std::string head, std::string unit, int times) {
        return [=](const std::function<bool(std::string_view)>& send) {
            if (!send(head)) return;
            for (int i = 0; i < times; ++i) {
                std::this_thread::sleep_for(100ms);
                if (!send(unit)) return;
            }
        };
    };
    struct Case {
        const char* name;
        ScriptedPeer::Script script;
        https::FailureKind fails;
    };
    const Case cases[] = {
        // Each byte comes well within the stall limit; the whole never does.
        {"a body a byte at a time", trickle("HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n", "x", 80),
         https::FailureKind::timed_out},
        {"headers a line at a time", trickle("HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n", 80), https::FailureKind::timed_out},
        {"trailers a line at a time",
         trickle("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n", "X-Trailer: 1\r\n", 80),
         https::FailureKind::timed_out},
        // As fast as they go: the trailers' own bound ends them first.
        {"endless trailers at full speed",
         [](const std::function<bool(std::string_view)>& send) {
             if (!send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n")) return;
             const std::string lines = [] {
                 std::string out;
                 for (int i = 0; i < 1000; ++i) out += "X-Trailer: " + std::string(100, 't') + "\r\n";
                 return out;
             }();
             // 8 MiB of them, then the end a client that reads them all meets.
             for (int i = 0; i < 80; ++i)
                 if (!send(lines)) return;
             send("\r\n");
         },
         https::FailureKind::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.script);
        https::Client client;
        https::Request request;
        request.url = peer.url();
        request.stall_timeout = 2s;
        request.time_limit = 1s;
        std::optional<https::FailureKind> failure;
        try {
            client.perform(request);
        } catch (const https::HttpError& failed) {
            failure = failed.failure();
        }
        EXPECT_EQ(failure, c.fails);
    }
}

TEST(WorkerHttpsClient, BodiesFromFileRangesAndToFiles) {
    quvela::testing::TempDir dir;
    const std::string content = pattern(700000);
    files::write_atomic(dir / "source", content, {.sync = false});
    auto client = echo_client();
    const std::string base = std::string("https://") + cloud::testing::ECHO_PRODUCTION_NAME;

    https::Request upload;
    upload.method = "PUT";
    upload.url = base + "/sink/range";
    upload.body = https::FileRange{dir / "source", 1000, 600000};
    const Json answer = quvela::parse_json(client.perform(upload).body);
    EXPECT_EQ(answer.at("size").as_int64(), 600000);
    EXPECT_EQ(answer.at("sha256").as_string(), sha256_hex(std::string_view(content).substr(1000, 600000)));

    // A download into a file, over a dropped first try: the file holds the
    // reply once, from where it started.
    shared_echo().server->set_faults(quvela::parse_json(R"([{"drop": "mid_body"}])"));
    const int fd = ::open((dir / "download").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "kept", 4), 4);
    https::FileSink sink(fd, 500000);
    https::Request download;
    download.url = base + "/bytes/500000";
    download.sink = &sink;
    EXPECT_EQ(client.perform(download).attempts, 2);
    ::close(fd);
    EXPECT_EQ(files::read_file_if_exists(dir / "download"), "kept" + pattern(500000));

    // One byte more than the file sink's cap.
    const int again = ::open((dir / "capped").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    https::FileSink small(again, 499999);
    download.sink = &small;
    try {
        client.perform(download);
        ADD_FAILURE() << "a reply over the file's cap was taken";
    } catch (const https::HttpError& failed) {
        EXPECT_EQ(failed.failure(), https::FailureKind::too_large);
    }
    ::close(again);
    shared_echo().server->clear_faults();
}

TEST(WorkerHttpsClient, AProductionNameIsAcceptedOnlyWithTheTestCa) {
    const std::string url = std::string("https://") + cloud::testing::ECHO_PRODUCTION_NAME + "/bytes/3";
    https::Request request;
    request.url = url;
    auto trusting = echo_client(true);
    EXPECT_EQ(trusting.perform(request).body, pattern(3));
    // The system's bundle does not know the test CA; a failed verification
    // is not retried.
    auto system = echo_client(false);
    shared_echo().server->clear_requests();
    try {
        system.perform(request);
        ADD_FAILURE() << "the test CA's certificate passed the system bundle";
    } catch (const https::HttpError& failed) {
        EXPECT_EQ(failed.failure(), https::FailureKind::unreachable);
    }
    EXPECT_TRUE(system.backoffs().empty());
    EXPECT_TRUE(shared_echo().server->requests().empty());
}

TEST(WorkerHttpsClient, ConnectionsAreKeptForRequestsSafeToRepeat) {
    const auto& echo = shared_echo();
    echo.server->clear_faults();
    echo.server->clear_requests();
    auto client = echo_client();
    const std::string base = std::string("https://") + cloud::testing::ECHO_PRODUCTION_NAME;
    const char* const sequence[][2] = {{"GET", "/a"}, {"HEAD", "/bytes/9"}, {"PUT", "/sink"}, {"POST", "/sink"},
                                       {"GET", "/b"}};
    for (const auto& [method, path] : sequence) {
        https::Request request;
        request.method = method;
        request.url = base + path;
        if (std::string_view(method) == "PUT" || std::string_view(method) == "POST") request.body = std::string("x");
        client.perform(request);
    }
    const std::vector<quvela::Json> seen = echo.server->requests();
    ASSERT_EQ(seen.size(), 5u);
    std::vector<std::int64_t> connections;
    for (const quvela::Json& entry : seen) connections.push_back(entry.at("connection").as_int64());
    // One connection until the POST, which is never sent on one that may
    // have gone stale and takes a new one; that one is kept for the next.
    EXPECT_EQ(connections[1], connections[0]);
    EXPECT_EQ(connections[2], connections[0]);
    EXPECT_NE(connections[3], connections[0]);
    EXPECT_EQ(connections[4], connections[3]);
}

TEST(WorkerHttpsClient, AConnectionThatDoesNotComeUpInTimeCountsAsADrop) {
    // A listener that never accepts, with its queue filled: the next
    // connection's handshake gets no answer.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t size = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        fillers.push_back(fd);
    }
    auto client = echo_client();
    https::Request request;
    request.url = "https://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/";
    request.connect_timeout = milliseconds(200);
    try {
        client.perform(request);
        ADD_FAILURE() << "a connection came up";
    } catch (const https::HttpError& failed) {
        EXPECT_EQ(failed.failure(), https::FailureKind::unreachable);
    }
    EXPECT_EQ(client.backoffs(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000)}));
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST(WorkerHttpsClient, RequestsItWillNotSend) {
    const char* refused[][3] = {
        {"ftp://example.invalid/x", "X-A", "1"},
        {"https://user:pw@example.invalid/x", "X-A", "1"},
        {"https://example.invalid/x y", "X-A", "1"},
        {"https://example.invalid:99999/x", "X-A", "1"},
        {"https://example.invalid/x", "X-A", "one\r\nInjected: yes"},
        {"https://example.invalid/x", "Bad Name", "1"},
        {"https://example.invalid/x", "Content-Length", "5"},
        {"https://example.invalid/x", "host", "elsewhere"},
        {"https://example.invalid:444/x", "Host", "example.invalid"},
        {"https://example.invalid/x", "Transfer-Encoding", "chunked"},
    };
    auto client = echo_client();
    for (const auto& row : refused) {
        SCOPED_TRACE(std::string(row[0]) + " " + row[1] + ": " + row[2]);
        https::Request request;
        request.url = row[0];
        request.headers = {{row[1], row[2]}};
        try {
            client.perform(request);
            ADD_FAILURE() << "sent";
        } catch (const https::HttpError&) {
            ADD_FAILURE() << "refused only after trying";
        } catch (const WorkerError& failed) {
            EXPECT_EQ(failed.kind(), REFUSED);
        }
    }
}

TEST(WorkerHttpsClient, TheStaticClientNeedsNoFileOfTheSystemBesidesItsTrust) {
    // chroot needs root, as the tests run here and in CI.
    ASSERT_EQ(::geteuid(), 0u) << "chroot needs root";
    quvela::testing::TempDir dir;
    fs::create_directories(dir / "root");
    fs::copy_file(QUVELA_WORKER_HTTPS_PROBE, dir / "root" / "probe");
    fs::copy_file(shared_echo().ca.cert, dir / "root" / "ca.pem");
    const std::string url = shared_echo().server->url("/bytes/3");
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const Row rows[] = {
        {"the test CA given", {"--ca", "/ca.pem", url}, "status 200\n" + pattern(3)},
        {"no CA bundle in the root", {url}, "failed unreachable\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        process::Options options;
        options.executable = "chroot";
        options.arguments = {(dir / "root").string(), "/probe"};
        options.arguments.insert(options.arguments.end(), row.arguments.begin(), row.arguments.end());
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::pipe();
        options.environment = process::Environment{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        process::Limits limits;
        limits.time_limit = std::chrono::seconds(60);
        const process::Completed done = process::run(options, limits);
        EXPECT_EQ(done.output, row.expected) << done.error;
    }
}

TEST(WorkerHttpsClient, TheStaticClientReachesStandInsByProductionNamesInAMountNamespace) {
    // unshare -m and bind mounts need root, as the tests run here and in CI.
    ASSERT_EQ(::geteuid(), 0u) << "the mount namespace needs root";
    quvela::testing::TempDir dir;
    const std::string address = cloud::testing::free_loopback_for_443();
    ASSERT_FALSE(address.empty()) << "no 127.0.0.N has port 443 free";
    const std::string blob_host = "quvelatest." + std::string(compute::cloud::AZURE_BLOB_ENDPOINT_DOMAIN);
    const auto ca = cloud::testing::make_test_ca(dir / "ca");
    // The certificate names S3's and Blob's hosts, not Cloud Storage's.
    const auto certificate = cloud::testing::make_server_certificate(
        ca, dir / "ca", "stand-in", "DNS:s3.us-east-1.amazonaws.com,DNS:" + blob_host);
    cloud::testing::StandIn server("echo_service.py", dir / "echo", certificate, address, 443);
    ASSERT_EQ(server.port(), 443);
    const cloud::testing::HostMap map = cloud::testing::write_host_map(
        dir / "etc", {{address, {"s3.us-east-1.amazonaws.com", "storage.googleapis.com", blob_host}}});

    struct Row {
        const char* name;
        std::string url;
        bool test_ca;
        std::string expected;
    };
    const Row rows[] = {
        {"S3's name with the test CA", "https://s3.us-east-1.amazonaws.com/bytes/5", true,
         "status 200\n" + pattern(5)},
        {"Blob's name with the test CA", "https://" + blob_host + "/container/blob", true,
         "status 200\n{\"method\": \"GET\", \"path\": \"/container/blob\"}"},
        {"S3's name with the system's bundle", "https://s3.us-east-1.amazonaws.com/bytes/5", false,
         "failed unreachable\n"},
        {"a listed name the certificate does not carry", "https://storage.googleapis.com/b/o", true,
         "failed unreachable\n"},
        // Asked of the map's silent name server, which lets the lookup run
        // into the connect limit.
        {"a name that is not listed", "https://sts.amazonaws.com/", true, "failed unreachable\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments;
        if (row.test_ca) arguments = {"--ca", ca.cert.string()};
        if (row.url.find("sts.") != std::string::npos) arguments.insert(arguments.end(), {"--connect-timeout-ms", "500"});
        arguments.push_back(row.url);
        process::Options options = cloud::testing::in_host_map(map, QUVELA_WORKER_HTTPS_PROBE, arguments);
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::pipe();
        options.environment = process::Environment{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        process::Limits limits;
        limits.time_limit = std::chrono::seconds(60);
        const process::Completed done = process::run(options, limits);
        EXPECT_EQ(done.output, row.expected) << done.error;
        EXPECT_EQ(done.exit_status, row.expected.starts_with("status") ? 0 : 1) << done.error;
        // Only the name the map lacks was asked of a name server: the
        // tests' own.
        EXPECT_EQ(map.queries_received() > 0, row.url.find("sts.") != std::string::npos);
    }
    // The stand-in saw the two requests that were let through, by their names.
    const std::vector<quvela::Json> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    auto host_of = [](const quvela::Json& entry) {
        for (const quvela::Json& header : entry.at("headers").as_array())
            if (header.as_array().at(0).as_string() == "Host") return header.as_array().at(1).as_string();
        return std::string();
    };
    EXPECT_EQ(seen[0].at("path").as_string(), "/bytes/5");
    EXPECT_EQ(host_of(seen[0]), "s3.us-east-1.amazonaws.com");
    EXPECT_EQ(seen[1].at("path").as_string(), "/container/blob");
    EXPECT_EQ(host_of(seen[1]), blob_host);
}

}  // namespace
}  // namespace quvela::worker
