#include "support/cloud/stand_in.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>

#include "core/files.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quvela::cloud::testing {

namespace fs = std::filesystem;

namespace {

// Returns nothing because ASSERT_EQ needs a void function. The assertion leaves only this
// function: the callers carry on and return paths whose files may not exist, with the test already
// marked as failed.
void run_openssl(std::vector<std::string> arguments) {
    process::Options options;
    options.executable = "openssl";
    options.arguments = std::move(arguments);
    options.standard_error = process::Stream::pipe();
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(60);
    const process::Completed done = process::run(options, limits);
    ASSERT_EQ(done.exit_status, 0) << done.error;
}

}  // namespace

TestCa make_test_ca(const fs::path& dir) {
    fs::create_directories(dir);
    TestCa ca{dir / "test-ca.pem", dir / "test-ca.key"};
    // The key is left without a passphrase (-nodes), so that the signing runs later need no input.
    run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 ca.key.string(), "-out", ca.cert.string(), "-days", "2", "-subj", "/CN=quvela test cloud CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return ca;
}

// `name` is the stem of four files: "kube" gives kube.key, kube.csr, kube.ext and kube.pem. A
// second certificate of the same name in the same directory replaces the first.
ServerCertificate make_server_certificate(const TestCa& ca, const fs::path& dir, const std::string& name,
                                          const std::string& subject_alt_names) {
    fs::create_directories(dir);
    ServerCertificate made{dir / (name + ".pem"), dir / (name + ".key")};
    const fs::path request = dir / (name + ".csr");
    const fs::path extensions = dir / (name + ".ext");
    // The extensions are given at the signing step, through a file, because the request made below
    // carries none.
    files::write_atomic(extensions,
                        "subjectAltName=" + subject_alt_names +
                            "\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n",
                        {.sync = false});
    run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 made.key.string(), "-out", request.string(), "-subj", "/CN=quvela test " + name});
    run_openssl({"x509", "-req", "-in", request.string(), "-CA", ca.cert.string(), "-CAkey", ca.key.string(),
                 "-CAcreateserial", "-out", made.cert.string(), "-days", "2", "-extfile", extensions.string()});
    return made;
}

// Unlike a server certificate it has no subjectAltName and is limited to clientAuth. The common
// name is both the file stem and the subject, so it must hold no slash.
ServerCertificate make_client_certificate(const TestCa& ca, const fs::path& dir, const std::string& common_name) {
    fs::create_directories(dir);
    ServerCertificate made{dir / (common_name + ".pem"), dir / (common_name + ".key")};
    const fs::path request = dir / (common_name + ".csr");
    const fs::path extensions = dir / (common_name + ".ext");
    files::write_atomic(extensions, "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=clientAuth\n", {.sync = false});
    run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 made.key.string(), "-out", request.string(), "-subj", "/CN=" + common_name});
    run_openssl({"x509", "-req", "-in", request.string(), "-CA", ca.cert.string(), "-CAkey", ca.key.string(),
                 "-CAcreateserial", "-out", made.cert.string(), "-days", "2", "-extfile", extensions.string()});
    return made;
}

StandIn::StandIn(const std::string& program, const fs::path& dir, const ServerCertificate& certificate,
                 const std::string& host, unsigned short port, const fs::path& client_ca)
    : dir_(dir), host_(host) {
    fs::create_directories(dir_);
    // Written before the child starts, so that faults left in a reused directory do not reach its
    // first requests.
    clear_faults();
    process::Options options;
    // The stand-in ends with the test program, even one that aborts.
    options.executable = "setpriv";
    options.arguments = {"--pdeathsig=SIGTERM", QUVELA_TEST_PYTHON,
                         std::string(QUVELA_TEST_SUPPORT_CLOUD_DIR) + "/" + program};
    options.arguments.insert(options.arguments.end(),
                             {"--dir", dir_.string(), "--cert", certificate.cert.string(), "--key",
                              certificate.key.string(), "--host", host, "--port", std::to_string(port)});
    if (!client_ca.empty()) options.arguments.insert(options.arguments.end(), {"--client-ca", client_ca.string()});
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::file(dir_ / "server.log");
    options.grouping = process::Grouping::process_group;
    child_ = process::Child::spawn(options);
    std::string line;
    const quvela::testing::Deadline deadline(std::chrono::seconds(60));
    // Waits at most about 60 s for the port line. Each poll lasts up to 200 ms; a timeout or an
    // interrupted call goes back to the deadline check.
    while (!deadline.passed()) {
        pollfd p{child_.standard_output().get(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        // Reading single bytes takes nothing beyond the first line from the pipe. End of file also
        // stops the loop, so a child that dies early is reported at once instead of after the full
        // wait.
        if (::read(child_.standard_output().get(), &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    // "port 40123" gives 40123. For other text the test fails but the object still exists, with
    // port 0 in its URLs.
    if (line.starts_with("port "))
        port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
    else
        ADD_FAILURE() << "the stand-in " << program << " did not start: " << line;
}

StandIn::~StandIn() = default;

std::string StandIn::url(const std::string& path) const {
    return "https://" + host_ + ":" + std::to_string(port_) + path;
}

std::string StandIn::connect_to(const std::string& name) const {
    return name + ":443:" + host_ + ":" + std::to_string(port_);
}

void StandIn::set_faults(const Json& faults) const {
    // Numbered, so that the same faults set again count afresh.
    static std::atomic<std::int64_t> scripts{0};
    const Json script = Json::object({{"script", Json(++scripts)}, {"faults", faults}});
    files::write_atomic(dir_ / "faults.json", write_json(script, JsonFormat::compact_utf8()), {.sync = false});
}

std::vector<Json> StandIn::requests() const {
    std::vector<Json> out;
    // No file means that nothing is logged yet, which gives an empty list, not an error.
    const auto text = files::read_file_if_exists(dir_ / "requests.jsonl");
    if (!text) return out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(parse_json(line));
    return out;
}

void StandIn::clear_requests() const {
    // The stand-in appends to the file by name, so truncating it keeps later entries.
    const fs::path log = dir_ / "requests.jsonl";
    // resize_file() throws on a missing file, hence the check.
    if (fs::exists(log)) fs::resize_file(log, 0);
}

Json run_json_client(process::Options options, const std::string& what, Json otherwise) {
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(120);
    const process::Completed done = process::run(options, limits);
    if (done.exit_status != 0) {
        // A non-fatal failure: the caller goes on with `otherwise`, which should therefore have a
        // shape it can read.
        ADD_FAILURE() << what << " failed (" << done.exit_status << "): " << done.error;
        return otherwise;
    }
    return parse_json(done.output);
}

// What the client's hooks write and the tests read. The mutex guards all three other fields, as
// requests may run on a different thread from the test.
struct TestClient::Waits {
    mutable std::mutex mutex;
    std::vector<std::chrono::milliseconds> asked;
    std::vector<TestClient::SentRequest> sent;
    std::function<void(const TestClient::SentRequest&)> on_send;
};

// The record is made here, ahead of the delegated constructor, because the base class is
// initialised before waits_ and its hooks already need it.
TestClient::TestClient(const fs::path& ca_file, std::vector<std::string> connect_to)
    : TestClient(ca_file, std::move(connect_to), std::make_shared<Waits>()) {}

TestClient::TestClient(const fs::path& ca_file, std::vector<std::string> connect_to, std::shared_ptr<Waits> waits)
    : Client(TestSeams{ca_file.string(), std::move(connect_to),
                       [waits](std::chrono::milliseconds wait) {
                           std::lock_guard lock(waits->mutex);
                           // The wait is noted and not slept, so tests of repeated requests run
                           // without delay.
                           waits->asked.push_back(wait);
                       },
                       [waits](const https::Request& request) {
                           // The body is reduced to its size: the text's length, a file range's
                           // length, or 0 for another kind.
                           SentRequest sent{request.method, request.url, request.headers, 0};
                           if (const auto* text = std::get_if<std::string>(&request.body)) sent.body_size = text->size();
                           if (const auto* range = std::get_if<https::FileRange>(&request.body))
                               sent.body_size = range->length;
                           std::function<void(const SentRequest&)> action;
                           {
                               std::lock_guard lock(waits->mutex);
                               waits->sent.push_back(sent);
                               // Copied under the lock but called after it is released: the action
                               // may itself call sent() or on_send(), which would deadlock on this
                               // non-recursive mutex.
                               action = waits->on_send;
                           }
                           if (action) action(sent);
                       }}),
      waits_(std::move(waits)) {}

std::vector<std::chrono::milliseconds> TestClient::backoffs() const {
    std::lock_guard lock(waits_->mutex);
    return waits_->asked;
}

std::vector<TestClient::SentRequest> TestClient::sent() const {
    std::lock_guard lock(waits_->mutex);
    return waits_->sent;
}

// Replaces the earlier action; an empty function removes it. A request that has already copied the
// old action still runs it.
void TestClient::on_send(std::function<void(const SentRequest&)> action) const {
    std::lock_guard lock(waits_->mutex);
    waits_->on_send = std::move(action);
}

// Leaves the recorded back-off waits and the action as they are.
void TestClient::clear_sent() const {
    std::lock_guard lock(waits_->mutex);
    waits_->sent.clear();
}

// Only the stored names are lowered, so header("content-type") finds "Content-Type" while
// header("Content-Type") finds nothing.
std::optional<std::string> TestClient::SentRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        std::string lower = key;
        // The cast to unsigned char matters: tolower() is undefined for negative values other than
        // EOF.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name) return value;
    }
    return std::nullopt;
}

SharedEcho& shared_echo() {
    // Destroyed at exit in reverse order: the server ends before its
    // directory goes.
    static quvela::testing::TempDir dir;
    static SharedEcho echo = [] {
        SharedEcho made;
        made.ca = make_test_ca(dir.path() / "ca");
        // The certificate lists the names as well as the address, so a client sent here by
        // connect_to() can still check the host name it asked for.
        const ServerCertificate certificate = make_server_certificate(
            made.ca, dir.path() / "ca", "echo",
            std::string("IP:127.0.0.1,DNS:") + ECHO_PRODUCTION_NAME + ",DNS:" + ECHO_INTERNAL_NAME);
        made.server = std::make_unique<StandIn>("echo_service.py", dir.path() / "echo", certificate, "127.0.0.1", 0,
                                                made.ca.cert);
        return made;
    }();
    return echo;
}

}  // namespace quvela::cloud::testing
