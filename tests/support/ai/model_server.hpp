// A stand-in model provider server (model_server.py under Debian's python3)
// on a free 127.0.0.1 port, HTTPS with a certificate made by OpenSSL for the
// test, or plain HTTP; it records the exact bytes of every request and plays
// the reply the test scripted. Ended with its process group when the object
// goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ai/transport.hpp"
#include "core/process.hpp"
#include "portable/json.hpp"

namespace quvela::ai::testing {

// A self-signed certificate (its own CA) for the given subjectAltName
// entries ("IP:127.0.0.1,DNS:localhost"), made with the openssl program:
// `dir`/`name`.pem and `dir`/`name`.key.
struct Certificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
Certificate make_certificate(const std::filesystem::path& dir, const std::string& name,
                             const std::string& subject_alt_names);

class ModelServer {
public:
    // HTTPS with `certificate`, or plain HTTP without one.
    ModelServer(const std::filesystem::path& dir, const Certificate* certificate);
    ~ModelServer();
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    unsigned short port() const { return port_; }
    // "https://127.0.0.1:PORT" (or http).
    std::string origin() const;
    // The reply to every request from now on (see model_server.py).
    void script(const Json& reply) const;
    // Every request so far, exact bytes, in arrival order.
    std::vector<std::string> requests() const;

private:
    std::filesystem::path dir_;
    bool tls_;
    process::Child child_;
    unsigned short port_ = 0;
};

// A scripted reply of an OpenAI-compatible chat completion: the model's
// text and its tool calls, each {"id", "name", "arguments" (a JSON object,
// sent as its text as the API does)}.
Json chat_completion_reply(const std::string& text, const std::vector<Json>& tool_calls = {});
// One `propose_run` call for chat_completion_reply.
Json propose_run_call(const std::string& call_id, const Json& arguments);

// The direct transport trusting `ca_file` in place of the system store.
class TrustingTransport : public DirectJSONTransport {
public:
    explicit TrustingTransport(const std::filesystem::path& ca_file)
        : DirectJSONTransport(TrustAnchors{ca_file.string()}) {}
};

}  // namespace quvela::ai::testing
