// The real program starts without libcurl and libsecret mapped, and loads
// each when a request first needs it: an Ollama turn sent over the HTTP
// client, then a provider key written to a real keychain.
#include <gtest/gtest.h>

#include <string>

#include "core/uuid.hpp"
#include "portable/json.hpp"
#include "support/ai/keyring.hpp"
#include "support/ai/model_server.hpp"
#include "support/api/server_process.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace quvela::ai {
namespace {

using api::testing::Reply;
using api::testing::ServerProcess;
using testing::ModelServer;
using testing::PrivateKeyring;

// Whether the process has a file whose name holds `library` mapped.
bool mapped(pid_t pid, const std::string& library) {
    const std::string maps = api::testing::read_text_file("/proc/" + std::to_string(pid) + "/maps");
    EXPECT_FALSE(maps.empty());
    return maps.find(library) != std::string::npos;
}

std::string provider_body(const std::string& type, const std::string& base_url, const char* credential) {
    JsonObject body{{"name", Json("Stand-in")},       {"provider", Json(type)},
                    {"model", Json("stand-in-1")},    {"base_url", Json(base_url)},
                    {"timeout_seconds", Json(30)},    {"enabled", Json(true)}};
    if (credential) body.emplace_back("credential", Json(credential));
    return write_json(Json(std::move(body)), JsonFormat::compact_utf8());
}

TEST(LibrariesAtFirstUse, TheProgramLoadsLibcurlAndLibsecretWhenARequestFirstNeedsThem) {
    const PrivateKeyring& keyring = PrivateKeyring::shared();
    quvela::testing::TempDir dir;
    // Plain HTTP on loopback, as an Ollama endpoint is: the request still
    // goes through libcurl.
    ModelServer model(dir / "model", nullptr);
    model.script(Json::object(
        {{"status", 200}, {"body", R"({"message":{"role":"assistant","content":"A plan."},"done":true})"}}));
    ServerProcess server(quvela::testing::control_plane_program(), dir / "server",
                         {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()});

    // Started, answering, with a project and a profile made.
    EXPECT_FALSE(mapped(server.pid(), "libcurl"));
    EXPECT_FALSE(mapped(server.pid(), "libsecret"));

    const Uuid ollama = Uuid::random_v4();
    const Reply saved =
        server.send("PUT", "/api/v1/ai/providers/" + ollama.str(), provider_body("ollama", model.origin(), nullptr));
    ASSERT_EQ(saved.status, 200) << saved.raw;
    const Json turn = Json::object({{"provider_id", Json(ollama.str())},
                                    {"mode", Json("plan")},
                                    {"messages", Json::array({Json::object({{"role", "user"}, {"content", "Plan it."}})})},
                                    {"context", Json::object({{"include_workflow_catalog", false}})}});
    const Reply answered = server.post("/api/v1/ai/respond", write_json(turn, JsonFormat::compact_utf8()));
    ASSERT_EQ(answered.status, 200) << answered.raw;
    EXPECT_NE(answered.body.find("A plan."), std::string::npos) << answered.body;
    EXPECT_EQ(model.requests().size(), 1u);
    EXPECT_TRUE(mapped(server.pid(), "libcurl"));
    // Ollama keeps no key.
    EXPECT_FALSE(mapped(server.pid(), "libsecret"));

    const Uuid keyed = Uuid::random_v4();
    const char* key = "sk-first-use-0001";
    const Reply stored = server.send("PUT", "/api/v1/ai/providers/" + keyed.str(),
                                     provider_body("openai_compatible", model.origin() + "/v1", key));
    ASSERT_EQ(stored.status, 200) << stored.raw;
    EXPECT_TRUE(parse_json(stored.body).at("credential_configured").as_bool());
    EXPECT_TRUE(mapped(server.pid(), "libsecret"));
    EXPECT_EQ(keyring.secret_tool_lookup({"service", "app.quvela.ai", "account", "provider:" + keyed.str()}).secret, key);
}

}  // namespace
}  // namespace quvela::ai
