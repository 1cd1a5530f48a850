// The assistant's routes over HTTP, as create_app assembles them, with the
// real gnome-keyring of the tests and the stand-in HTTPS model server: the
// status of every answer, and no key in any of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "ai/assistant.hpp"
#include "core/files.hpp"
#include "support/ai/keyring.hpp"
#include "support/ai/model_server.hpp"
#include "support/api/route_fixture.hpp"

namespace quvela::api {
namespace {

namespace fs = std::filesystem;
using ai::testing::chat_completion_reply;
using ai::testing::ModelServer;
using ai::testing::propose_run_call;
using testing::body_json;
using testing::detail_of;
using testing::Reply;
using testing::ServedApp;

// provider_body() stores this credential unless told otherwise, and send() looks for it in each
// reply, so it must stay a string that no honest answer would contain.
constexpr std::string_view KEY = "sk-route-test-5e0c-credential";

class AIRoutes : public ::testing::Test {
protected:
    AIRoutes() {
        ai::testing::PrivateKeyring::shared();
        cert = ai::testing::make_certificate(tmp.path(), "model", "IP:127.0.0.1");
        model = std::make_unique<ModelServer>(tmp / "server", &cert);
        served = std::make_unique<ServedApp>(ServedApp::Assembled{}, [&](AppOptions& options) {
            // The certificate comes from the test itself, so a client using only the system's
            // authorities would refuse it. create_app hands this transport on to the provider
            // router.
            options.ai_transport = std::make_shared<ai::testing::TrustingTransport>(cert.cert);
        });
    }

    // Every answer passes through here: none may hold the key.
    Reply send(const std::string& method, const std::string& target, const std::string& body = {}) {
        // The search covers the raw reply, not just its body. It uses EXPECT because gtest's
        // ASSERT macros return without a value and so cannot stand in a function that returns a
        // Reply.
        Reply reply = served->send(method, target, body);
        EXPECT_EQ(reply.raw.find(KEY), std::string::npos) << method << " " << target;
        return reply;
    }

    // Without a base the URL points at the running model server. The argument of value_or is
    // evaluated even when a base is given, so model must not be null whenever this is called, also
    // for the remote URLs of the refusals.
    std::string provider_body(const std::string& type = "openai_compatible", std::optional<std::string> base = {},
                              std::optional<std::string> credential = std::string(KEY), bool enabled = true) {
        JsonObject body{{"name", Json("Stand-in")},
                        {"provider", Json(type)},
                        {"model", Json("stand-in-1")},
                        {"base_url", Json(base.value_or(model->origin() + "/v1"))},
                        {"timeout_seconds", Json(30)},
                        {"enabled", Json(enabled)}};
        // With no credential the member is left out altogether instead of being sent as null; the
        // second PUT of ProvidersOverHttp depends on that difference.
        if (credential) body.emplace_back("credential", Json(*credential));
        return write_json(Json(std::move(body)), JsonFormat::compact_utf8());
    }

    // Each call saves under a fresh id, so one test can hold a disabled provider and an enabled
    // one side by side. The id comes back even when the PUT failed; the EXPECT has then already
    // recorded it.
    Uuid saved_provider(bool enabled = true) {
        Uuid id = Uuid::random_v4();
        Reply reply = send("PUT", "/api/v1/ai/providers/" + id.str(), provider_body("openai_compatible", {}, std::string(KEY), enabled));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return id;
    }

    // Written straight to the store, not through a route. What build() returns replaces p before
    // it is saved, so the id that draft() later sends as project_id is the one on record.
    domain::Project project() {
        domain::Project p;
        p.name = "Lysozyme";
        p = domain::build(p);
        served->store().save_project(p);
        return p;
    }

    // The arguments of a run proposal as the model would send them. The parameters travel as JSON
    // text inside a string, not as a nested object, and the file's digest, size and media type are
    // null because a model has not seen the file.
    Json draft(const domain::Project& p, const std::string& workflow, const std::string& input,
               const std::string& uri, const std::string& mode, const std::string& parameters) {
        return Json::object({
            {"title", "A draft"},
            {"rationale", "Asked for."},
            {"project_id", Json(p.id.str())},
            {"workflow_id", Json(workflow)},
            {"mode", Json(mode)},
            {"inputs", Json::array({Json::object({{"logical_name", Json(input)}, {"uri", Json(uri)}, {"sha256", Json()},
                                                  {"size_bytes", Json()}, {"media_type", Json()}})})},
            {"parameters_json", Json(parameters)},
            {"resources", Json::object({{"cpus", 2}, {"memory_gib", 4.0}, {"gpus", 0}, {"gpu_type", Json()},
                                        {"walltime_minutes", 60}, {"nodes", 1}})},
            {"environment", Json::object({{"mode", "native"}, {"modules", Json::array()}, {"conda_environment", Json()},
                                          {"container_image", Json()}, {"container_digest", Json()}})},
            {"random_seed", 7},
        });
    }

    // One complete turn with a single user message. The model's reply has to be scripted before
    // this call, since the request to the model server happens while the route is answering.
    Reply turn(const Uuid& provider, const std::string& mode = "plan") {
        Json body = Json::object({{"provider_id", Json(provider.str())},
                                  {"mode", Json(mode)},
                                  {"messages", Json::array({Json::object({{"role", "user"}, {"content", "Plan it."}})})},
                                  {"context", Json::object({{"include_workflow_catalog", false}})}});
        return send("POST", "/api/v1/ai/respond", write_json(body, JsonFormat::compact_utf8()));
    }

    // Sends the decision together with the digest of the content it applies to, so a test can vary
    // each of the two alone.
    Reply approve(const std::string& id, const std::string& digest, bool approved = true) {
        return send("POST", "/api/v1/ai/proposals/" + id + "/approve",
                    write_json(Json::object({{"approved", approved}, {"proposal_sha256", Json(digest)}}),
                               JsonFormat::compact_utf8()));
    }

    // Members are destroyed in reverse order: the application goes first, then the server it talks
    // to, then the certificate whose address the server was given, and the directory holding their
    // files last.
    quvela::testing::TempDir tmp;
    ai::testing::Certificate cert;
    // Held by pointer so that a test can stop the server in the middle with reset().
    std::unique_ptr<ModelServer> model;
    std::unique_ptr<ServedApp> served;
};

// Follows one provider from an empty list through creation, update and deletion, with the refused
// settings in between. None of the refused PUTs may leave an entry, which the empty list at the
// end confirms.
TEST_F(AIRoutes, ProvidersOverHttp) {
    EXPECT_EQ(send("GET", "/api/v1/ai/providers").body, "[]");
    const Uuid id = Uuid::random_v4();
    const std::string path = "/api/v1/ai/providers/" + id.str();
    Reply first = send("PUT", path, provider_body());
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_TRUE(body_json(first).at("credential_configured").as_bool());
    // The same id again makes this an update, and it carries no credential: an edit of the
    // settings need not repeat the key.
    Reply again = send("PUT", path, provider_body("openai_compatible", {}, std::nullopt));
    ASSERT_EQ(again.status, 200) << again.body;
    // An update keeps the time of creation and moves only the time of change.
    EXPECT_EQ(body_json(again).at("settings").at("created_at"), body_json(first).at("settings").at("created_at"));
    EXPECT_NE(body_json(again).at("settings").at("updated_at"), body_json(first).at("settings").at("updated_at"));
    Reply listed = send("GET", "/api/v1/ai/providers");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(body_json(listed).size(), 1u);
    // Reads the file on disk, which send() cannot cover: the settings are stored there without the
    // key.
    EXPECT_EQ(files::read_file(served->data_directory() / "ai-providers.json").find(KEY), std::string::npos);

    struct Refusal {
        std::string name;
        std::string body;
        std::string detail;  // empty: the request-validation list
    };
    // Each row breaks one rule only, so the expected message can have no other cause. The remote
    // Ollama has HTTPS and no key, leaving just its address to refuse; the Ollama with a key has a
    // loopback address, leaving just the key.
    const std::vector<Refusal> refusals = {
        {"ollama remote", provider_body("ollama", "https://192.168.1.20:11434", std::nullopt),
         "Ollama is restricted to a loopback endpoint"},
        {"compatible plain http remote", provider_body("openai_compatible", "http://models.example:8080/v1"),
         "non-loopback provider base URLs must use HTTPS"},
        {"ollama with a key", provider_body("ollama", "http://127.0.0.1:11434"),
         "Ollama does not accept a stored API key."},
        {"short key", provider_body("openai_compatible", {}, std::string("sk-1234")), ""},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        Reply reply = send("PUT", "/api/v1/ai/providers/" + Uuid::random_v4().str(), r.body);
        EXPECT_EQ(reply.status, 422);
        if (r.detail.empty()) {
            EXPECT_TRUE(detail_of(reply).is_array());
            // send() looks for KEY alone, so the rejected short key needs a search of its own: a
            // validation answer must not quote the value it refuses.
            EXPECT_EQ(reply.body.find("sk-1234"), std::string::npos);
        } else {
            EXPECT_EQ(detail_of(reply).as_string(), r.detail);
        }
    }
    Reply bad_id = send("PUT", "/api/v1/ai/providers/not-a-uuid", provider_body());
    EXPECT_EQ(bad_id.status, 422);

    // Deleting an id that was never saved answers 404, whereas the existing one below answers 204
    // with an empty body.
    EXPECT_EQ(send("DELETE", "/api/v1/ai/providers/" + Uuid::random_v4().str()).status, 404);
    Reply deleted = send("DELETE", path);
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(send("GET", "/api/v1/ai/providers").body, "[]");
}

TEST_F(AIRoutes, ACorruptSettingsFileAnswers503And422) {
    Uuid id = saved_provider();
    // This is valid JSON of the wrong shape, an object where the settings are a list, so the shape
    // is what gets refused and not the syntax. It is written after the provider was saved, when a
    // key is already in the keyring.
    files::write_atomic(served->data_directory() / "ai-providers.json", "{\"not\": \"a list\"}\n", {.sync = false});
    const std::string unreadable = "AI provider settings are unreadable or invalid";
    Reply listed = send("GET", "/api/v1/ai/providers");
    EXPECT_EQ(listed.status, 503);
    EXPECT_EQ(detail_of(listed).as_string(), unreadable);
    // Saving reports the unreadable file as 422, while listing and deleting report the same text
    // as 503.
    Reply put = send("PUT", "/api/v1/ai/providers/" + id.str(), provider_body());
    EXPECT_EQ(put.status, 422);
    EXPECT_EQ(detail_of(put).as_string(), unreadable);
    Reply deleted = send("DELETE", "/api/v1/ai/providers/" + id.str());
    EXPECT_EQ(deleted.status, 503);
    EXPECT_EQ(detail_of(deleted).as_string(), unreadable);
    // The settings could not be changed, so the key stays with them.
    ai::testing::PrivateKeyring::Lookup kept = ai::testing::PrivateKeyring::shared().secret_tool_lookup(
        {"service", "app.quvela.ai", "account", "provider:" + id.str()});
    // The lookup asks the keyring directly, past the application. Had the failed DELETE removed
    // the key first, the settings would name a provider whose key is gone.
    EXPECT_EQ(kept.exit_code, 0);
    EXPECT_EQ(kept.secret, KEY);
}

// A reply the records cannot hold answers 500 and says nothing to the
// client; standard error gets one line naming the request and the error.
TEST_F(AIRoutes, AnUnexpectedFailureWritesOneRedactedLine) {
    Uuid id = saved_provider();
    // The name is 218 characters long, 18 before the padding. Its length makes it fail as a
    // ValidationError instead of as an unsupported tool, which would answer 422, and its start
    // looks like a password that redaction has to remove.
    const std::string long_name = "password=hunter22_" + std::string(200, 'n');
    model->script(chat_completion_reply("", {Json::object({{"id", "c"}, {"name", Json(long_name)}, {"arguments", Json::object()}})}));
    ::testing::internal::CaptureStderr();
    Reply failed = turn(id);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(detail_of(failed).as_string(), "Internal server error.");
    // Exactly one newline means the error text added no line of its own; record_unexpected turns
    // line breaks into spaces.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_TRUE(logged.starts_with("quvela-control-plane: POST /api/v1/ai/respond answered 500: ValidationError: "))
        << logged;
    EXPECT_EQ(logged.find("hunter22"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(KEY), std::string::npos) << logged;
}

// A reply that keeps trickling in, each byte within the read limit: the
// turn ends at the provider's time limit, well before the page gives up.
TEST_F(AIRoutes, ATricklingReplyEndsTheTurnAtTheTimeLimit) {
    const Uuid id = Uuid::random_v4();
    Json body = parse_json(provider_body());
    JsonObject members;
    // Copies the settings and swaps the 30 second limit for 5. With 30 the turn could not end
    // inside the bound checked below.
    for (const auto& [name, value] : body.as_object())
        members.emplace_back(name, name == "timeout_seconds" ? Json(5) : value);
    Reply saved = send("PUT", "/api/v1/ai/providers/" + id.str(), write_json(Json(std::move(members))));
    ASSERT_EQ(saved.status, 200) << saved.body;
    Json reply = chat_completion_reply("Slowly.");
    JsonObject scripted;
    // The scripted reply is copied so that one more member, which tells the server to send slowly,
    // can be added beside the usual ones.
    for (const auto& [name, value] : reply.as_object()) scripted.emplace_back(name, value);
    scripted.emplace_back("trickle", Json(1));
    model->script(Json(std::move(scripted)));
    // A steady clock, because a change of the system time during the test would distort the
    // measured span.
    const auto started = std::chrono::steady_clock::now();
    Reply failed = turn(id, "ask");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(detail_of(failed).as_string(), "Model provider could not be reached securely.");
    // Five seconds and the control plane's own work; the reply would take
    // minutes, and the page waits 35 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// What a hostile endpoint echoes never reaches an answer or a draft (and so
// never a stored run or its export); every reply passes send()'s key check.
TEST_F(AIRoutes, AHostileEndpointEchoesReachNoAnswerOrStoredRun) {
    // The key comes back in three places: the text, a tool's name and a draft's parameters. The
    // text is still answered, with the secret taken out; the other two refuse the whole turn with
    // 422.
    Uuid id = saved_provider();
    domain::Project p = project();
    const std::string key(KEY);
    model->script(chat_completion_reply("Echo: " + key + " and secret=opensesame1"));
    Reply echoed = turn(id, "ask");
    ASSERT_EQ(echoed.status, 200) << echoed.body;
    // The second secret was never stored anywhere, so it can only be missing because its form was
    // recognised, not because it matched the provider's key.
    EXPECT_EQ(echoed.body.find("opensesame1"), std::string::npos);

    model->script(chat_completion_reply("", {Json::object({{"id", "x"}, {"name", Json("k_" + key)}, {"arguments", Json::object()}})}));
    Reply tool = turn(id);
    EXPECT_EQ(tool.status, 422);

    // Apart from the comment parameter this is the draft that ApprovalOverHttp gets accepted, so
    // the key alone is the reason for the refusal.
    Json hostile = draft(p, "protein.basic_md", "structure", "file:///data/lyso.pdb", "demo",
                         "{\"engine\":\"gromacs\",\"comment\":\"" + key + "\"}");
    model->script(chat_completion_reply("", {propose_run_call("c1", hostile)}));
    Reply refused = turn(id);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(detail_of(refused).as_string(),
              "Model proposal failed Quvela validation: arguments.parameters_json must not contain credential material");
    EXPECT_TRUE(served->store().list_jobs().empty());
}

TEST_F(AIRoutes, TurnsOverHttp) {
    // Nothing is scripted here: a disabled provider is turned down before the model is asked.
    EXPECT_EQ(detail_of(turn(saved_provider(false))).as_string(), "Selected AI provider is unavailable.");
    Uuid id = saved_provider();
    model->script(chat_completion_reply("Use the basic MD workflow."));
    Reply answered = turn(id, "ask");
    ASSERT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(body_json(answered).at("text").as_string(), "Use the basic MD workflow.");
    EXPECT_EQ(body_json(answered).at("provider_name").as_string(), "Stand-in");

    // A failure of the provider becomes 502, which keeps it apart from a 500 of the control plane
    // itself; the message still gives the provider's own status.
    model->script(Json::object({{"status", 500}, {"body", "{}"}}));
    Reply failed = turn(id);
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(detail_of(failed).as_string(), "Model provider returned HTTP 500.");

    model->script(chat_completion_reply("", {Json::object({{"id", "x"}, {"name", "shell"}, {"arguments", Json::object()}})}));
    Reply refused = turn(id);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(detail_of(refused).as_string(), "Model requested unsupported tool 'shell'.");

    // The server gone: nothing listens on its port.
    model.reset();
    // The saved settings still hold the old address. The client reads the same sentence as after a
    // time limit, so the two causes look alike from outside. provider_body() can no longer be
    // called from here on.
    Reply unreachable = turn(id);
    EXPECT_EQ(unreachable.status, 502);
    EXPECT_EQ(detail_of(unreachable).as_string(), "Model provider could not be reached securely.");
}

// The failed approvals come first on purpose: they must leave the proposal usable, and only the
// successful one uses it up.
TEST_F(AIRoutes, ApprovalOverHttp) {
    Uuid id = saved_provider();
    domain::Project p = project();
    model->script(chat_completion_reply(
        "", {propose_run_call("c1", draft(p, "protein.basic_md", "structure", "file:///data/lyso.pdb", "demo",
                                          R"({"engine":"gromacs"})"))}));
    Reply proposed = turn(id);
    ASSERT_EQ(proposed.status, 200) << proposed.body;
    Json proposal = body_json(proposed).at("proposals").at(0);
    const std::string proposal_id = proposal.at("id").as_string();
    const std::string digest = proposal.at("proposal_sha256").as_string();

    EXPECT_EQ(approve(proposal_id, digest, false).status, 422);
    // Capitals spell the same digest but are refused as malformed with 422. The 64 zeros below are
    // well formed and merely wrong, which is a conflict and answers 409.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(approve(proposal_id, upper).status, 422);
    Reply mismatch = approve(proposal_id, std::string(64, '0'));
    EXPECT_EQ(mismatch.status, 409);
    EXPECT_EQ(detail_of(mismatch).as_string(), "AI proposal content digest does not match.");
    EXPECT_TRUE(served->store().list_jobs().empty());

    Reply created = approve(proposal_id, digest);
    ASSERT_EQ(created.status, 201) << created.body;
    // Approval creates the job as a draft and does not submit it.
    EXPECT_EQ(body_json(created).at("job").at("state").as_string(), "draft");
    // The 7 is the seed that draft() put in, so the approved run carries the proposal's own value.
    EXPECT_EQ(body_json(created).at("run_spec").at("random_seed"), Json(7));
    std::vector<domain::Job> jobs = served->store().list_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].id.str(), body_json(created).at("job").at("id").as_string());
    // A used proposal answers just like one that never existed, and the job count stays at one, so
    // a repeated click cannot create a second run.
    Reply repeated = approve(proposal_id, digest);
    EXPECT_EQ(repeated.status, 409);
    EXPECT_EQ(detail_of(repeated).as_string(), "AI proposal is unknown or expired.");
    EXPECT_EQ(approve(Uuid::random_v4().str(), digest).status, 409);
    EXPECT_EQ(served->store().list_jobs().size(), 1u);
}

// The proposal itself is accepted although its input is no FASTA file; the content is judged only
// once the user approves.
TEST_F(AIRoutes, AModelChosenSystemFileIsCheckedOnlyAtApproval) {
    Uuid id = saved_provider();
    domain::Project p = project();
    model->script(chat_completion_reply(
        "", {propose_run_call("c1", draft(p, "protein.structure_prediction", "fasta", "file:///etc/passwd", "real",
                                          R"({"method":"auto"})"))}));
    Reply proposed = turn(id);
    ASSERT_EQ(proposed.status, 200) << proposed.body;
    // Nothing of the file went back to the model's side.
    EXPECT_EQ(proposed.body.find("root:"), std::string::npos);
    Json proposal = body_json(proposed).at("proposals").at(0);
    // Two rounds show that a refused approval does not use the proposal up: the second gets the
    // same 422, not the 409 that follows a successful one.
    for (int round = 0; round < 2; ++round) {
        Reply refused = approve(proposal.at("id").as_string(), proposal.at("proposal_sha256").as_string());
        EXPECT_EQ(refused.status, 422) << refused.body;
        EXPECT_EQ(detail_of(refused).at("message").as_string(), "Workflow inputs or parameters are invalid.");
        // Entries of this system file begin with an account name and a colon, so this text in the
        // answer would mean that the file's content was quoted.
        EXPECT_EQ(refused.body.find("root:"), std::string::npos);
    }
    EXPECT_TRUE(served->store().list_jobs().empty());
}

}  // namespace
}  // namespace quvela::api
