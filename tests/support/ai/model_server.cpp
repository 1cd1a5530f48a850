/*
 * Runs a scripted model server as a child process and exchanges files with it through one
 * directory. The constructor leaves a default reply there, starts the server and learns its port
 * from the first line it prints. After that script() replaces the reply file, and requests() reads
 * back the numbered files of recorded requests. The free functions at the end build replies in the
 * shape script() takes.
 */
#include "support/ai/model_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "core/files.hpp"
#include "support/eventually.hpp"

namespace quvela::ai::testing {

namespace fs = std::filesystem;

// -nodes leaves the key without a passphrase, so the server can load it unattended. CA:TRUE lets a
// client use the certificate itself as its trust anchor. The paths are returned even when openssl
// fails, with the failure recorded.
Certificate make_certificate(const fs::path& dir, const std::string& name, const std::string& subject_alt_names) {
    Certificate made{dir / (name + ".pem"), dir / (name + ".key")};
    process::Options options;
    options.executable = "openssl";
    options.arguments = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", made.key.string(), "-out", made.cert.string(), "-days", "2", "-subj",
                         "/CN=quvela test " + name, "-addext", "subjectAltName=" + subject_alt_names,
                         "-addext", "basicConstraints=critical,CA:TRUE"};
    options.standard_error = process::Stream::pipe();
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(60);
    process::Completed done = process::run(options, limits);
    EXPECT_EQ(done.exit_status, 0) << done.error;
    return made;
}

ModelServer::ModelServer(const fs::path& dir, const Certificate* certificate) : dir_(dir), tls_(certificate) {
    fs::create_directories(dir_);
    // Written before the server starts, so a reply is in place for a request that comes before the
    // test scripts one.
    script(Json::object({{"status", 200}, {"body", "{}"}}));
    process::Options options;
    // The server ends with the test program, even one that aborts.
    options.executable = "setpriv";
    options.arguments = {"--pdeathsig=SIGTERM", QUVELA_TEST_PYTHON, QUVELA_TEST_SUPPORT_AI_DIR "/model_server.py",
                         "--dir", dir_.string()};
    if (certificate) {
        options.arguments.insert(options.arguments.end(),
                                 {"--cert", certificate->cert.string(), "--key", certificate->key.string()});
    }
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::file(dir_ / "server.log");
    options.grouping = process::Grouping::process_group;
    child_ = process::Child::spawn(options);
    std::string line;
    const quvela::testing::Deadline deadline(std::chrono::seconds(60));
    while (!deadline.passed()) {
        pollfd p{child_.standard_output().get(), POLLIN, 0};
        // The 200 ms wait only sets how often the deadline is checked again.
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        // End of file also ends the wait, so a server that dies at startup is reported at once,
        // not after 60 seconds.
        if (::read(child_.standard_output().get(), &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    // "port 40123" gives 40123; without such a line port_ stays 0.
    if (line.starts_with("port ")) port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
    else ADD_FAILURE() << "the model server did not start: " << line;
}

ModelServer::~ModelServer() = default;

std::string ModelServer::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ModelServer::script(const Json& reply) const {
    files::write_atomic(dir_ / "reply.json", write_json(reply, JsonFormat::compact_utf8()), {.sync = false});
}

std::vector<std::string> ModelServer::requests() const {
    std::vector<std::string> out;
    // Numbering starts at 1 and the first gap ends the list: with files 1, 2 and 4, two requests
    // come back.
    for (int n = 1;; ++n) {
        const fs::path path = dir_ / ("request-" + std::to_string(n) + ".bin");
        if (!fs::exists(path)) break;
        out.push_back(files::read_file(path));
    }
    return out;
}

// Arguments are encoded twice: the object {"n":5} becomes the string "{\"n\":5}" inside the body,
// and the body is itself a string in the reply.
Json chat_completion_reply(const std::string& text, const std::vector<Json>& tool_calls) {
    JsonArray calls;
    for (const Json& call : tool_calls) {
        calls.push_back(Json::object({
            {"id", call.at("id")},
            {"type", "function"},
            {"function", Json::object({{"name", call.at("name")},
                                       {"arguments", Json(write_json(call.at("arguments"),
                                                                     JsonFormat::compact_utf8()))}})},
        }));
    }
    JsonObject message{{"role", Json("assistant")}, {"content", Json(text)}};
    // Without calls the key is left out altogether, not sent as an empty array.
    if (!calls.empty()) message.emplace_back("tool_calls", Json(std::move(calls)));
    Json body = Json::object({
        {"id", "chatcmpl-test"},
        {"choices", Json::array({Json::object({{"index", 0}, {"message", Json(std::move(message))}})})},
    });
    return Json::object({{"status", 200}, {"body", Json(write_json(body, JsonFormat::compact_utf8()))}});
}

Json propose_run_call(const std::string& call_id, const Json& arguments) {
    return Json::object({{"id", Json(call_id)}, {"name", "propose_run"}, {"arguments", arguments}});
}

}  // namespace quvela::ai::testing
