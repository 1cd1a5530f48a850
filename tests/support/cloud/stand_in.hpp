// The cloud stand-ins as the tests start them: a test CA and server
// certificates made with the openssl program, a stand-in program of
// tests/support/cloud (Debian's python3 on the HTTPS base) on a loopback
// port, its request log and its scripted faults, and an HTTPS client that
// trusts the test CA and sends production host names to the stand-in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "https/client.hpp"
#include "portable/json.hpp"

namespace quvela::cloud::testing {

// A certificate authority made for the tests, and a server certificate it
// signed for the given subjectAltName entries ("DNS:a.example,IP:127.0.0.1").
struct TestCa {
    std::filesystem::path cert;
    std::filesystem::path key;
};
struct ServerCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
TestCa make_test_ca(const std::filesystem::path& dir);
// A client certificate the CA signed, with the given common name.
ServerCertificate make_client_certificate(const TestCa& ca, const std::filesystem::path& dir,
                                          const std::string& common_name);
ServerCertificate make_server_certificate(const TestCa& ca, const std::filesystem::path& dir,
                                          const std::string& name, const std::string& subject_alt_names);

// One stand-in program ("echo_service.py", ...) on 127.0.0.1 (or `host`).
class StandIn {
public:
    // `port` 0 takes a free one. With `client_ca`, client certificates that
    // CA signed are asked for and logged (requests without one still pass).
    StandIn(const std::string& program, const std::filesystem::path& dir, const ServerCertificate& certificate,
            const std::string& host = "127.0.0.1", unsigned short port = 0,
            const std::filesystem::path& client_ca = {});
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    unsigned short port() const { return port_; }
    const std::string& host() const { return host_; }
    // "https://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;
    // "NAME:443:127.0.0.1:PORT": sends a production name's requests here.
    std::string connect_to(const std::string& name) const;

    // Replaces the faults (a JSON list; see https_base.py); counts start anew.
    void set_faults(const Json& faults) const;
    void clear_faults() const { set_faults(Json::array()); }
    // The log's entries so far, oldest first.
    std::vector<Json> requests() const;
    // Forgets the log (the next entries still count on from before).
    void clear_requests() const;

private:
    std::filesystem::path dir_;
    std::string host_;
    process::Child child_;
    unsigned short port_ = 0;
};

// An independent client run to its end (at most 120 s) with the options'
// environment: its standard output read as JSON. A failed run fails the test
// (naming `what`) and gives `otherwise`.
Json run_json_client(process::Options options, const std::string& what, Json otherwise = Json::object());

// The HTTPS client with the tests' seams: trust in `ca` alone, the host map,
// no proxy, and back-off waits that are only counted.
class TestClient : public https::Client {
public:
    TestClient(const std::filesystem::path& ca_file, std::vector<std::string> connect_to);
    // The back-off waits asked for so far.
    std::vector<std::chrono::milliseconds> backoffs() const;
    // Every attempt's request as this client sent it, oldest first: the
    // request log of a peer that keeps none of ours (the Blob emulator).
    struct SentRequest {
        std::string method;
        std::string url;
        https::Headers headers;
        std::uint64_t body_size = 0;
        // The first value of a header, by its lower-case name.
        std::optional<std::string> header(std::string_view name) const;
    };
    std::vector<SentRequest> sent() const;
    void clear_sent() const;
    // Runs before each request goes out (after it is logged); what it
    // throws ends that request as a failure of the exchange would.
    void on_send(std::function<void(const SentRequest&)> action) const;

private:
    struct Waits;
    TestClient(const std::filesystem::path& ca_file, std::vector<std::string> connect_to,
               std::shared_ptr<Waits> waits);
    std::shared_ptr<Waits> waits_;
};

// The echo stand-in of one test program, started at first use with a test
// CA and a certificate for 127.0.0.1 and the names below; it logs the client
// certificates of that CA.
struct SharedEcho {
    TestCa ca;
    std::unique_ptr<StandIn> server;
};
SharedEcho& shared_echo();
// Names the shared echo's certificate carries besides 127.0.0.1.
inline constexpr const char* ECHO_PRODUCTION_NAME = "s3.us-east-1.amazonaws.com";
// A cluster-internal name, as a kubeconfig's tls-server-name gives one.
inline constexpr const char* ECHO_INTERNAL_NAME = "kubernetes.default.svc";

}  // namespace quvela::cloud::testing
