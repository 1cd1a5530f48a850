// The assistant service over a real store, the built-in catalogue and the
// stand-in HTTPS model server: the project context and its cap, turns and
// their proposals, approval, expiry, and the model-chosen local file that
// must stay closed until the user approves.
#include "ai/service.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "persistence/repository.hpp"
#include "core/process.hpp"
#include "support/ai/memory_credentials.hpp"
#include "support/ai/model_server.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "workflows/compiler.hpp"
#include "workflows/registry.hpp"

namespace quvela::ai {
namespace {

namespace fs = std::filesystem;
using testing::chat_completion_reply;
using testing::MemoryCredentials;
using testing::ModelServer;
using testing::propose_run_call;
using testing::TrustingTransport;

// The credential that provider() saves, so a test can later ask the keychain for this exact value,
// for example after a refused delete or a save without a key.
constexpr std::string_view KEY = "sk-test-7d2e91-assistant-key";

// Seconds after one fixed instant, computed in whole microseconds. Expiry can therefore be
// compared with plain equality: at(15 * 60) is exactly 900 s after at(0).
Time at(std::int64_t seconds) { return Time::from_utc_micros(1740820500LL * 1'000'000 + seconds * 1'000'000); }

// Joins a real SQLite store and settings file in a temporary directory with a keychain in memory
// and a local HTTPS model server. Tests script the server's reply, run a turn through the service,
// then look at the answer, the recorded requests, the store or the keychain. Server and service
// come into being on the first service() call, and `now` drives proposal expiry.
class AssistantTest : public ::testing::Test {
protected:
    AssistantTest() {
        persistence::RepositoryOptions options;
        // The store's clock stands still at at(0) and is separate from the service's, so moving
        // `now` ages proposals without changing the times the store writes.
        options.clock = [] { return at(0); };
        store = std::make_shared<persistence::SQLiteRepository>(dir / "data" / "quvela.db", options);
        settings = std::make_shared<AISettingsStore>(dir / "data" / "ai-providers.json");
        keys = std::make_shared<MemoryCredentials>();
    }

    // Builds the service on first use and returns the same one afterwards, which keeps proposals
    // pending between calls within a test. The server is null before this call, so a test that
    // scripts a reply first needs service() or provider().
    AssistantService& service() {
        if (!service_) {
            if (!server) {
                // The certificate comes before the server, which presents it, and before the
                // transport below, which is given the same one to trust. Its address entry must
                // match the loopback IP that the client connects to.
                cert = testing::make_certificate(dir.path(), "model", "IP:127.0.0.1");
                server = std::make_unique<ModelServer>(dir / "server", &*cert);
            }
            AssistantServiceOptions options;
            // Reads the fixture's `now` at each call instead of copying it, so a test can assign a
            // later time and the service already built sees it.
            options.clock = [this] { return now; };
            service_ = std::make_unique<AssistantService>(
                store, workflows::default_registry(), settings, keys,
                std::make_shared<ProviderRouter>(std::make_shared<TrustingTransport>(cert->cert)), options);
        }
        return *service_;
    }

    // Saves an enabled or disabled provider together with KEY through the service itself, then
    // returns the settings. Two calls give two providers with different ids, which the delete test
    // relies on.
    AIProviderSettings provider(bool enabled = true) {
        // Called for its side effect: the base URL below needs the server's origin, and the server
        // exists only once service() has run.
        service();
        AIProviderSettings s;
        s.name = "Stand-in";
        s.provider = AIProviderType::openai_compatible;
        s.model = "stand-in-1";
        s.base_url = server->origin() + "/v1";
        s.timeout_seconds = 30;
        s.enabled = enabled;
        // The built value replaces the local one, so the settings that are saved and those
        // returned carry the same id; tests use that id to reach the key in the keychain.
        s = domain::build(s);
        quvela::testing::run(service().save_provider(s, std::string(KEY)));
        return s;
    }

    // Saves the project before returning it, so its id can go straight into a context selection or
    // a proposal.
    domain::Project project(std::string name = "Lysozyme", std::string description = "Stability of hen lysozyme") {
        domain::Project p;
        p.name = std::move(name);
        p.description = std::move(description);
        p = domain::build(p);
        store->save_project(p);
        return p;
    }

    // Writes a demo job straight to the store without calling the compiler, so the parameters need
    // not suit the workflow; the cap test uses this to store a bare "pad" member.
    domain::Job job(const domain::Project& p, Json parameters = Json::object(),
                    std::vector<domain::InputRef> inputs = {}) {
        domain::RunSpec spec;
        spec.project_id = p.id;
        spec.workflow_id = "protein.basic_md";
        spec.workflow_version = "1.0.0";
        spec.mode = domain::ExecutionMode::demo;
        spec.parameters = std::move(parameters);
        spec.inputs = std::move(inputs);
        spec.created_at = at(0);
        return store->create_job(domain::build(spec));
    }

    // The arguments of a propose_run call. With the defaults they form a draft that passes
    // validation, so a refusal test changes one argument and knows what caused the failure.
    // Optional members are written as explicit nulls because the digest test hashes this same JSON
    // in Python, where a left-out member would change the hash.
    Json draft_arguments(const domain::Project& p, std::string workflow = "protein.basic_md",
                         std::string uri = "file:///data/lysozyme.pdb", std::string input_name = "structure",
                         std::string mode = "demo", std::string parameters_json = R"({"engine":"gromacs","duration_ns":10})") {
        return Json::object({
            {"title", "Lysozyme 10 ns stability"},
            {"rationale", "A short demo run before the real one."},
            {"project_id", Json(p.id.str())},
            {"workflow_id", Json(workflow)},
            {"mode", Json(mode)},
            {"inputs", Json::array({Json::object({{"logical_name", Json(input_name)},
                                                  {"uri", Json(uri)},
                                                  {"sha256", Json()},
                                                  {"size_bytes", Json()},
                                                  {"media_type", Json()}})})},
            {"parameters_json", Json(parameters_json)},
            {"resources", Json::object({{"cpus", 4}, {"memory_gib", 8}, {"gpus", 0}, {"gpu_type", Json()},
                                        {"walltime_minutes", 120}, {"nodes", 1}})},
            {"environment", Json::object({{"mode", "native"}, {"modules", Json::array()},
                                          {"conda_environment", Json()}, {"container_image", Json()},
                                          {"container_digest", Json()}})},
            {"random_seed", Json()},
        });
    }

    // Runs one conversation turn with a single user message and blocks until the coroutine ends. A
    // failed turn throws to the caller; turn_failure() gives its text instead.
    AssistantResponse turn(const AIProviderSettings& s, AssistantMode mode, AssistantContextSelection selection = {},
                           std::string message = "Plan a 10 ns run.") {
        return quvela::testing::run(service().respond(
            s.id, mode, {domain::build(AssistantMessage{AssistantRole::user, std::move(message)})}, selection));
    }

    // Returns the message of a failed turn. It catches AssistantError and nothing wider, so an
    // exception of an unrelated type fails the test instead of being compared as text; "no
    // failure" marks a turn that went through.
    std::string turn_failure(const AIProviderSettings& s, AssistantMode mode, AssistantContextSelection selection = {}) {
        try {
            turn(s, mode, selection);
        } catch (const AssistantError& e) {
            return e.what();
        }
        return "no failure";
    }

    // The request body the stand-in server received last.
    Json last_request_body() {
        std::vector<std::string> requests = server->requests();
        EXPECT_FALSE(requests.empty());
        std::string raw = requests.back();
        // The server keeps the raw request, so the body starts after the blank line that ends the
        // headers; the 4 skips the two CRLF pairs themselves.
        return parse_json(raw.substr(raw.find("\r\n\r\n") + 4));
    }

    quvela::testing::TempDir dir;
    std::shared_ptr<persistence::SQLiteRepository> store;
    std::shared_ptr<AISettingsStore> settings;
    std::shared_ptr<MemoryCredentials> keys;
    // The server receives a pointer into this optional, so it must stay filled and in place while
    // the server lives. Being declared before the server, it is destroyed after it.
    std::optional<testing::Certificate> cert;
    std::unique_ptr<ModelServer> server;
    // The time the service sees. A test moves it forward to make proposals expire.
    Time now = at(0);

private:
    // Private so that tests reach it through service(), which builds it when needed. As the last
    // member it is destroyed first, before the server and the clock value that it uses.
    std::unique_ptr<AssistantService> service_;
};

// ---- The context

TEST_F(AssistantTest, ContextOfNothingIsTheVersionMarker) {
    AssistantContextSelection selection;
    // The catalogue is part of a default selection, so it has to be switched off to get a context
    // with nothing in it.
    selection.include_workflow_catalog = false;
    BuiltContext built = service().build_context(selection);
    EXPECT_EQ(built.text, R"({"schema_version":"1.0"})");
    EXPECT_TRUE(built.disclosures.empty());
}

TEST_F(AssistantTest, ContextDisclosesWhatWasChosenFromTheStore) {
    // The angle brackets exercise the escaping of "<" in the context text, while the Greek letter
    // must come through unescaped. The disclosure label shows both in plain form.
    domain::Project lab = project("Lysozyme <α>", "Hen egg-white lysozyme, 300 K <screen>");
    domain::Project other = project("Other");
    domain::Job first = job(lab, Json::object({{"duration_ns", 10}}),
                            {domain::InputRef{"structure", "file:///data/lysozyme.pdb", std::nullopt, 2048,
                                              "chemical/x-pdb"}});
    // A job of the other project, which must not be counted: the label for the selected project
    // stays at "Run summaries (1 records)".
    job(other);
    domain::ComputeProfile local;
    local.name = "this computer";
    local = domain::build(local);
    store->save_compute_profile(local);
    // The artifact below names the attempt that produced it, so an attempt, and before it a
    // compute profile, has to be stored first.
    persistence::NewAttempt attempt;
    attempt.job_id = first.id;
    attempt.profile_id = local.id;
    attempt.idempotency_key = "job:" + first.id.str() + ":attempt:1";
    domain::Artifact artifact;
    artifact.job_id = first.id;
    artifact.attempt_id = store->create_attempt(attempt).id;
    artifact.logical_name = "trajectory.xtc";
    artifact.artifact_type = "trajectory";
    artifact.size_bytes = 4096;
    artifact.sha256 = std::string(64, 'a');
    artifact.local_uri = "file:///secret/place/trajectory.xtc";
    store->save_artifact(domain::build(artifact));
    // A molecule in the library is never part of the context.
    domain::MoleculeDocument m;
    m.family_id = Uuid::random_v4();
    m.project_id = lab.id;
    m.name = "ethanol";
    m.canonical_smiles = m.isomeric_smiles = "CCO";
    m.molblock = "molblock";
    m.atom_count = 9;
    m.heavy_atom_count = 3;
    m.descriptors = domain::MoleculeDescriptors{"C2H6O", 46.07, 46.04, -0.0014, 1, 1, 0, 20.23, 0.41};
    m.structure_sha256 = std::string(64, 'c');
    store->save_molecule(domain::build(m));

    struct Case {
        std::string name;
        AssistantContextSelection selection;
        // The expected labels in order and in full, so an extra, missing or reordered disclosure
        // fails the comparison.
        std::vector<std::string> labels;
    };
    AssistantContextSelection everything;
    everything.project_id = lab.id;
    everything.include_run_summaries = everything.include_artifact_metadata = everything.include_input_locations = true;
    // Copied from `everything` and then reduced, so run summaries and artifact metadata stay on
    // while description, catalogue and input locations go.
    AssistantContextSelection hidden = everything;
    hidden.include_project_description = false;
    hidden.include_workflow_catalog = false;
    hidden.include_input_locations = false;
    // Has no project id, so artifacts are taken from the whole store rather than from one project.
    AssistantContextSelection artifacts_only;
    artifacts_only.include_workflow_catalog = false;
    artifacts_only.include_artifact_metadata = true;
    // Input locations are a detail of run summaries. Asked for without any runs, they add nothing
    // to the text and nothing to the disclosures.
    AssistantContextSelection locations_alone;
    locations_alone.include_workflow_catalog = false;
    locations_alone.include_input_locations = true;
    // The count is read from the registry, so adding a workflow to the catalogue does not break
    // this test.
    const std::string catalogue_label =
        "Workflow catalog (" + std::to_string(workflows::default_registry().list().size()) + " entries)";
    const std::vector<Case> cases = {
        {"everything", everything,
         {catalogue_label, "Project metadata: Lysozyme <α>", "Run summaries (1 records)",
          "Input locations from disclosed runs", "Artifact metadata (1 records; no file contents)"}},
        {"hidden description", hidden,
         {"Project metadata: Lysozyme <α>", "Run summaries (1 records)", "Artifact metadata (1 records; no file contents)"}},
        {"artifacts of all projects", artifacts_only, {"Artifact metadata (1 records; no file contents)"}},
        {"locations without runs", locations_alone, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltContext built = service().build_context(c.selection);
        std::vector<std::string> labels;
        for (const ContextDisclosure& d : built.disclosures) labels.push_back(d.label);
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(built.text.find('<'), std::string::npos);
        EXPECT_EQ(built.text.find("file:///secret"), std::string::npos);
        // The model sees "<" as its escape; the parsed text is the original.
        Json document = parse_json(built.text);
        // Recomputes each disclosed size from the parsed text. The count covers the member's value
        // as compact JSON, without the member's name or the document around it.
        for (const ContextDisclosure& d : built.disclosures) {
            // Maps a disclosure's kind to its member in the document. Input locations have no
            // member of their own, since they sit inside the runs, so they map to an empty name
            // and are skipped here; their size is checked by index further down.
            std::string member = d.kind == "workflow_catalog"   ? "workflows"
                                 : d.kind == "project_metadata" ? "project"
                                 : d.kind == "run_summaries"    ? "runs"
                                 : d.kind == "artifact_metadata" ? "artifacts"
                                                                 : "";
            if (member.empty()) continue;
            EXPECT_EQ(d.bytes_sent, static_cast<std::int64_t>(
                                        write_json(document.at(member), JsonFormat::compact_utf8()).size()))
                << d.kind;
        }
        if (c.name == "everything") {
            EXPECT_NE(built.text.find(R"("name":"Lysozyme \u003cα>")"), std::string::npos);
            const Json& run = document.at("runs").at(0);
            EXPECT_EQ(run.at("id").as_string(), first.id.str());
            // Comparing the whole serialised array fixes the member order as well as the values,
            // and shows that an unknown digest is sent as null rather than left out.
            EXPECT_EQ(write_json(run.at("inputs"), JsonFormat::compact_utf8()),
                      R"([{"logical_name":"structure","media_type":"chemical/x-pdb","size_bytes":2048,"sha256":null,"uri":"file:///data/lysozyme.pdb"}])");
            // Index 3 is the input locations, fourth in the expected labels. Their size is that of
            // a JSON array of the URIs alone: 25 characters of URI, two quotes and two brackets
            // make 29 bytes.
            EXPECT_EQ(built.disclosures[3].bytes_sent,
                      static_cast<std::int64_t>(std::string(R"(["file:///data/lysozyme.pdb"])").size()));
            // The id is generated, so it is read back from the document; the rest is spelled out.
            // An additional member, such as the artifact's local URI, would fail the comparison.
            EXPECT_EQ(write_json(document.at("artifacts").at(0), JsonFormat::compact_utf8()),
                      R"({"id":")" + document.at("artifacts").at(0).at("id").as_string() + R"(","job_id":")" +
                          first.id.str() +
                          R"(","logical_name":"trajectory.xtc","artifact_type":"trajectory","media_type":null,"size_bytes":4096,"sha256":")" +
                          std::string(64, 'a') + R"(","sync_state":"not_started"})");
        }
        // The two switches hide data in different ways: a hidden description stays as a null
        // member, while a hidden input location drops the "uri" member altogether.
        if (c.name == "hidden description") {
            EXPECT_TRUE(document.at("project").at("description").is_null());
            EXPECT_EQ(write_json(document.at("runs").at(0).at("inputs"), JsonFormat::compact_utf8()),
                      R"([{"logical_name":"structure","media_type":"chemical/x-pdb","size_bytes":2048,"sha256":null}])");
        }
        if (c.name == "locations without runs") EXPECT_EQ(built.text, R"({"schema_version":"1.0"})");
    }
}

TEST_F(AssistantTest, ContextCapIsExactlyOneHundredFiftyThousandBytes) {
    domain::Project lab = project();
    // The same job shape at two padding lengths: the text grows byte for
    // byte with the padding, so one probe tells the overhead.
    auto context_size_with = [&](std::size_t pad) -> std::pair<std::size_t, std::string> {
        // A new job is made for each probe, but the selection names just that one, so earlier
        // probes do not add to the size. The letter p needs no escape and takes one byte, so the
        // padding length counts one for one.
        domain::Job j = job(lab, Json::object({{"pad", Json(std::string(pad, 'p'))}}));
        AssistantContextSelection selection;
        selection.include_workflow_catalog = false;
        selection.selected_job_ids = {j.id};
        try {
            // On success the pair holds the text's size and an empty message, on failure zero and
            // the message. The callers below read whichever half they expect.
            return {service().build_context(selection).text.size(), ""};
        } catch (const AssistantError& e) {
            return {0, e.what()};
        }
    };
    // What remains after taking off the padding is the fixed part of the text. If 1000 bytes of
    // padding gave a text of 1600, the overhead would be 600, and padding of the cap minus 600
    // would land exactly on the cap.
    const std::size_t overhead = context_size_with(1000).first - 1000;
    EXPECT_EQ(context_size_with(MAX_CONTEXT_BYTES - overhead).first, MAX_CONTEXT_BYTES);
    // One byte over the cap is refused outright; the context is not cut down to fit.
    EXPECT_EQ(context_size_with(MAX_CONTEXT_BYTES - overhead + 1).second, CONTEXT_TOO_LARGE);
}

TEST_F(AssistantTest, ContextOfAVanishedProjectFailsBeforeTheProvider) {
    AIProviderSettings s = provider();
    AssistantContextSelection selection;
    selection.project_id = Uuid::random_v4();
    EXPECT_EQ(turn_failure(s, AssistantMode::ask, selection), PROJECT_GONE);
    // The provider is enabled and has its key, so an empty request list shows that the context is
    // built, and its failure raised, before anything is sent.
    EXPECT_TRUE(server->requests().empty());
}

// ---- Turns

TEST_F(AssistantTest, AskSendsNoToolAndPlanSendsTheProposalTool) {
    AIProviderSettings s = provider();
    // A scripted reply stays in force until the next script() call, so this one also answers the
    // Plan and Operate turns in the loop below. The blanks around the text show that the answer is
    // trimmed.
    server->script(chat_completion_reply("  Use protein.basic_md.\n"));
    AssistantResponse asked = turn(s, AssistantMode::ask);
    EXPECT_EQ(asked.text, "Use protein.basic_md.");
    EXPECT_EQ(asked.provider_name, "Stand-in");
    Json body = last_request_body();
    // In Ask mode the member is absent altogether, not sent as an empty array.
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(body.at("messages").at(0).at("content").as_string(), system_instructions());
    for (AssistantMode mode : {AssistantMode::plan, AssistantMode::operate}) {
        turn(s, mode);
        Json tools = last_request_body().at("tools");
        ASSERT_EQ(tools.size(), 1u);
        EXPECT_EQ(tools.at(0).at("function").at("name").as_string(), "propose_run");
        EXPECT_EQ(tools.at(0).at("function").at("parameters"), propose_run_tool().at("parameters"));
    }
    server->script(chat_completion_reply(" \n "));
    // Trimming leaves nothing of this reply, and since it carries no proposal either, the user
    // gets the fixed sentence instead of an empty answer.
    EXPECT_EQ(turn(s, AssistantMode::ask).text, NO_USABLE_RESPONSE);
}

TEST_F(AssistantTest, AProposeRunCallBecomesAProposalWithThePythonDigest) {
    AIProviderSettings s = provider();
    domain::Project lab = project();
    // The reply has a tool call and no text, which is why the response below carries the
    // PROPOSAL_PREPARED sentence.
    server->script(chat_completion_reply("", {propose_run_call("call_1", draft_arguments(lab))}));
    AssistantContextSelection selection;
    selection.project_id = lab.id;
    AssistantResponse response = turn(s, AssistantMode::plan, selection);
    ASSERT_EQ(response.proposals.size(), 1u);
    const AssistantProposal& proposal = response.proposals[0];
    EXPECT_EQ(response.text, PROPOSAL_PREPARED);
    EXPECT_EQ(proposal.provider_call_id, "call_1");
    EXPECT_EQ(proposal.draft.workflow_id, "protein.basic_md");
    // The clock is still at(0), so the 15 minutes of life end at exactly 900 s.
    EXPECT_EQ(proposal.expires_at, at(15 * 60));
    EXPECT_EQ(service().pending_proposals(), 1u);

    // Python's digest of the same draft: every member, sorted keys, no
    // blanks, memory_gib as 8.0.
    process::Options python;
    python.executable = QUVELA_TEST_PYTHON;
    // A separate program computes the hash, so agreement does not depend on the service's own JSON
    // writer. The draft arrives as argv[1] with memory_gib as the integer 8; without the float
    // conversion json.dumps would write 8 instead of 8.0 and the hash would differ.
    python.arguments = {"-c",
                        "import hashlib, json, sys\n"
                        "d = json.loads(sys.argv[1])\n"
                        "d['resources']['memory_gib'] = float(d['resources']['memory_gib'])\n"
                        "print(hashlib.sha256(json.dumps(d, sort_keys=True, separators=(',', ':'), "
                        "ensure_ascii=False).encode()).hexdigest())",
                        write_json(draft_arguments(lab), JsonFormat::compact_utf8())};
    python.standard_output = process::Stream::pipe();
    process::Completed done = process::run(python, {});
    // Python's print ends the line, so the newline is added to the expected side.
    EXPECT_EQ(proposal.proposal_sha256 + "\n", done.output);
}

TEST_F(AssistantTest, RefusedProposals) {
    AIProviderSettings s = provider();
    domain::Project lab = project();
    domain::Project other = project("Other");
    AssistantContextSelection selected;
    // Selecting a project binds the proposal to it: the draft for `other` names a stored project
    // and is still refused.
    selected.project_id = lab.id;
    const Json valid = draft_arguments(lab);
    struct Case {
        std::string name;
        std::vector<Json> calls;
        // A prefix of the expected message, compared with starts_with below. The compiler case
        // ends after "parameters.engine: " so that the compiler's own wording can change.
        std::string failure;
    };
    // The first two cases put a valid call first. They fail as a whole because of the second call,
    // and the check after the loop shows that the valid one was not kept.
    const std::vector<Case> cases = {
        {"two proposals", {propose_run_call("a", valid), propose_run_call("b", valid)},
         "Model returned more than one run proposal."},
        {"another tool after a valid one",
         {propose_run_call("a", valid), Json::object({{"id", "b"}, {"name", "run_shell"}, {"arguments", Json::object()}})},
         "Model requested unsupported tool 'run_shell'."},
        {"another project", {propose_run_call("a", draft_arguments(other))},
         "Model proposal failed Quvela validation: proposal project differs from the disclosed project"},
        {"parameters not an object",
         {propose_run_call("a", draft_arguments(lab, "protein.basic_md", "file:///x.pdb", "structure", "demo", "[]"))},
         "Model proposal failed Quvela validation: parameters_json: parameters_json must contain a JSON object"},
        {"unknown workflow", {propose_run_call("a", draft_arguments(lab, "protein.nothing"))},
         "Model proposal failed Quvela validation: 'protein.nothing'"},
        {"compiler issue",
         {propose_run_call("a", draft_arguments(lab, "protein.basic_md", "file:///x.pdb", "structure", "demo",
                                                R"({"engine":"amber"})"))},
         "Model proposal failed Quvela validation: parameters.engine: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->script(chat_completion_reply("Here you are.", c.calls));
        std::string failure = turn_failure(s, AssistantMode::plan, selected);
        EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    }
    EXPECT_EQ(service().pending_proposals(), 0u);
}

// No tool is offered in Ask mode, so even a well-formed propose_run call is refused by name, and
// the text that came with it does not become an answer.
TEST_F(AssistantTest, AnAskTurnAnswersAToolCallAsUnsupported) {
    AIProviderSettings s = provider();
    domain::Project lab = project();
    server->script(chat_completion_reply("Here is a plan.", {propose_run_call("call_1", draft_arguments(lab))}));
    EXPECT_EQ(turn_failure(s, AssistantMode::ask), "Model requested unsupported tool 'propose_run'.");
    EXPECT_EQ(service().pending_proposals(), 0u);
    // The same reply in Plan mode is a proposal.
    EXPECT_EQ(turn(s, AssistantMode::plan).proposals.size(), 1u);
}

// A hostile endpoint echoes the key it was sent and secret-looking values,
// in every place a reply has. The key here has no well-known form, so only
// its exact value gives it away.
TEST_F(AssistantTest, AHostileReplyBringsNoKeyOrSecretBack) {
    const std::string key = "plainkey4d9e2b7c01";
    AIProviderSettings s = provider();
    // Replaces the key that provider() stored by writing to the keychain directly; the turns below
    // read this one.
    keys->set(s.id, key);
    domain::Project lab = project();
    // Rebuilds the valid arguments in their order with one member's value replaced. A name that is
    // not among them is appended instead, which is how the key itself becomes a member name in one
    // of the cases.
    auto with = [&](const std::string& member, Json value) {
        Json arguments = draft_arguments(lab);
        JsonObject members;
        for (const auto& [name, v] : arguments.as_object()) members.emplace_back(name, name == member ? value : v);
        if (!arguments.contains(member)) members.emplace_back(member, value);
        return Json(std::move(members));
    };
    Json inputs = draft_arguments(lab).at("inputs");
    Json input = inputs.at(0);
    JsonObject input_members;
    // The same rebuilding one level down: the single input keeps its members apart from the uri,
    // which now has the key in its file name.
    for (const auto& [name, v] : input.as_object()) input_members.emplace_back(name, name == "uri" ? Json("file:///data/" + key + ".pdb") : v);
    const Json keyed_inputs = Json::array({Json(std::move(input_members))});
    const std::string refused = "Model proposal failed Quvela validation: ";
    struct Case {
        std::string name;
        Json call;
        std::string failure;
    };
    // Refusals name the place of the credential and not its value, as in arguments.inputs[0].uri.
    // When the key is itself a member name, the path stops at "arguments", because going further
    // would repeat the key. The unsupported tool's name is quoted in its message, so there the key
    // is replaced within the name.
    const std::vector<Case> cases = {
        {"a tool named with the key", Json::object({{"id", "c"}, {"name", Json("use_" + key)}, {"arguments", Json::object()}}),
         "Model requested unsupported tool 'use_[REDACTED]'."},
        {"the key in the title", propose_run_call("c", with("title", Json("Run for " + key))),
         refused + "arguments.title must not contain credential material"},
        {"a secret in the rationale", propose_run_call("c", with("rationale", Json("Log in with password=hunter22"))),
         refused + "arguments.rationale must not contain credential material"},
        {"a secret in the parameters",
         propose_run_call("c", with("parameters_json", Json(R"({"engine":"gromacs","note":"token: abc123def"})"))),
         refused + "arguments.parameters_json must not contain credential material"},
        {"the key in an input", propose_run_call("c", with("inputs", keyed_inputs)),
         refused + "arguments.inputs[0].uri must not contain credential material"},
        {"the key as the workflow", propose_run_call("c", with("workflow_id", Json(key))),
         refused + "arguments.workflow_id must not contain credential material"},
        {"the key as a member name", propose_run_call("c", with(key, Json(1))),
         refused + "arguments must not contain credential material"},
        {"the key as the call id", propose_run_call(key, draft_arguments(lab)),
         refused + "call_id must not contain credential material"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->script(chat_completion_reply("Done.", {c.call}));
        const std::string failure = turn_failure(s, AssistantMode::plan);
        // Compared in full, unlike the prefix check in RefusedProposals, so nothing may trail the
        // expected message.
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(failure.find(key), std::string::npos);
        EXPECT_EQ(failure.find("hunter22"), std::string::npos);
    }
    EXPECT_EQ(service().pending_proposals(), 0u);

    // The answer text: the key and the secret replaced, the rest kept.
    server->script(chat_completion_reply("Your key is " + key + ". Also password=hunter22 works."));
    // The key is replaced wherever its exact value stands. For the password the label is kept and
    // the value alone goes, so "password=hunter22" becomes "password=[REDACTED]".
    EXPECT_EQ(turn(s, AssistantMode::ask).text, "Your key is [REDACTED]. Also password=[REDACTED] works.");
    // A clean proposal still passes.
    server->script(chat_completion_reply("", {propose_run_call("c", draft_arguments(lab))}));
    EXPECT_EQ(turn(s, AssistantMode::plan).proposals.size(), 1u);
}

TEST_F(AssistantTest, ADeleteThatCannotWriteTheSettingsKeepsTheKey) {
    AIProviderSettings s = provider();
    // A second provider, to show at the end that deleting the first leaves the other's settings in
    // place.
    AIProviderSettings second = provider();
    // Three outcomes as text: "deleted" when settings were removed, "none" when there were none to
    // remove, otherwise the message of the error.
    auto deleted = [&](const Uuid& id) -> std::string {
        try {
            return quvela::testing::run(service().delete_provider(id)) ? "deleted" : "none";
        } catch (const Error& e) {
            return e.what();
        }
    };
    const fs::path file = dir / "data" / "ai-providers.json";
    const std::string good = files::read_file(file);
    // Well-formed JSON of the wrong shape, an object where a list is expected, so the delete fails
    // on the settings file before it touches the keychain.
    files::write_atomic(file, "{\"not\": \"a list\"}\n", {.sync = false});
    EXPECT_EQ(deleted(s.id), "AI provider settings are unreadable or invalid");
    // The settings step has to come before the key's removal. In the opposite order this failure
    // would leave a provider in the file whose key is gone.
    EXPECT_EQ(keys->get(s.id), std::string(KEY));
    files::write_atomic(file, good, {.sync = false});

    // The keychain refuses: the settings come back, and so does the delete.
    keys->unavailable = true;
    EXPECT_EQ(deleted(s.id), KEYCHAIN_NOT_REMOVED);
    keys->unavailable = false;
    EXPECT_EQ(keys->get(s.id), std::string(KEY));
    std::vector<AIProviderView> views = quvela::testing::run(service().list_providers());
    // Both providers are listed again, so the settings taken out by the failed delete were put
    // back and the same delete can be repeated.
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(deleted(s.id), "deleted");
    EXPECT_FALSE(keys->get(s.id));
    EXPECT_EQ(settings->list().size(), 1u);
    EXPECT_EQ(settings->list().at(0).id, second.id);
}

TEST_F(AssistantTest, ProviderFailuresAndUnusableProviders) {
    AIProviderSettings s = provider();
    // The error body repeats the key, yet the failure reports just the status number, so nothing
    // the server wrote in it reaches the user.
    server->script(Json::object({{"status", 503}, {"body", std::string("down: ") + std::string(KEY)}}));
    EXPECT_EQ(turn_failure(s, AssistantMode::ask), "Model provider returned HTTP 503.");
    // This provider has its own id and its own stored key, so the disabled flag is the one thing
    // that can make it unavailable.
    AIProviderSettings disabled = provider(false);
    EXPECT_EQ(turn_failure(disabled, AssistantMode::ask), "Selected AI provider is unavailable.");
    keys->remove(s.id);
    EXPECT_EQ(turn_failure(s, AssistantMode::ask), "Selected AI provider has no credential in the OS keychain.");
    keys->unavailable = true;
    // A keychain that cannot be reached is reported differently from one that answers without a
    // key, as in the check before.
    EXPECT_EQ(turn_failure(s, AssistantMode::ask), KEYCHAIN_UNAVAILABLE);
}

// A provider whose error text holds the key it was given.
class EchoingProvider : public ModelProvider {
public:
    boost::asio::awaitable<ProviderResponse> complete(AIProviderSettings, std::optional<std::string> key,
                                                      ProviderRequest) override {
        throw ProviderError("refused key " + key.value_or("") + " twice: " + key.value_or(""));
        // Not reached, but needed: co_return makes this function a coroutine, so the error is
        // raised when the call is awaited, as a real provider's would be, and not while the
        // awaitable is being created.
        co_return ProviderResponse{};
    }
};

TEST_F(AssistantTest, AKeyInAProviderErrorIsRedacted) {
    AIProviderSettings s = provider();
    // A service of its own, since the fixture's is tied to the router. It shares the settings and
    // the keychain, so the provider saved through the other service is found here.
    AssistantService echoing(store, workflows::default_registry(), settings, keys,
                             std::make_shared<EchoingProvider>());
    try {
        quvela::testing::run(echoing.respond(s.id, AssistantMode::ask,
                                             {domain::build(AssistantMessage{AssistantRole::user, "Hi"})}, {}));
        ADD_FAILURE() << "no failure";
    } catch (const AssistantError& e) {
        // Both occurrences are replaced, not just the first. The marker in provider errors is
        // lower case, while the one in reply text is upper case.
        EXPECT_EQ(std::string(e.what()), "refused key [redacted] twice: [redacted]");
    }
}

TEST_F(AssistantTest, ProviderManagementRules) {
    AIProviderSettings s = provider();
    // Returns "saved" or the refusal's message, so the rules below read as a sequence. The order
    // matters: each save starts from what the earlier ones left in the settings file and the
    // keychain.
    auto save = [&](AIProviderSettings settings, std::optional<std::string> key) -> std::string {
        try {
            quvela::testing::run(service().save_provider(settings, key));
        } catch (const Error& e) {
            return e.what();
        }
        return "saved";
    };
    // A copy with the same id, so saving it changes the type of the existing provider instead of
    // adding one.
    AIProviderSettings ollama = s;
    ollama.provider = AIProviderType::ollama;
    ollama.base_url = "http://127.0.0.1:11434";
    EXPECT_EQ(save(ollama, std::string(KEY)), "Ollama does not accept a stored API key.");
    AIProviderSettings anthropic = s;
    anthropic.provider = AIProviderType::anthropic;
    anthropic.base_url.reset();
    // The stored key belongs to the former provider type, so it is not carried over to the new
    // one; a change of type needs a key of its own.
    EXPECT_EQ(save(anthropic, std::nullopt), "Changing provider type requires a new API credential.");
    // Saved again without a key: the stored key stays.
    EXPECT_EQ(save(s, std::nullopt), "saved");
    EXPECT_EQ(keys->get(s.id), std::string(KEY));
    // To Ollama: the key goes first.
    EXPECT_EQ(save(ollama, std::nullopt), "saved");
    EXPECT_FALSE(keys->get(s.id));
    // The saved type is now Ollama, so this is again a change of type and gives the same refusal,
    // although no old key is left.
    EXPECT_EQ(save(anthropic, std::nullopt), "Changing provider type requires a new API credential.");
    AIProviderSettings fresh = s;
    fresh.id = Uuid::random_v4();
    // An id without saved settings counts as a new provider, which gives a different message from
    // a change of type.
    EXPECT_EQ(save(fresh, std::nullopt), "An API credential is required and will be stored in the OS keychain.");
    std::vector<AIProviderView> views = quvela::testing::run(service().list_providers());
    // The refused save of `fresh` left no settings behind, and the saves under the shared id
    // replaced one another.
    ASSERT_EQ(views.size(), 1u);
    EXPECT_TRUE(views[0].credential_configured);  // Ollama takes none
    EXPECT_EQ(views[0].settings.created_at, s.created_at);
    // Deleting settings that are not there still removes the key.
    keys->set(fresh.id, KEY);
    // The result tells whether settings were removed, so it is false here even though the key
    // goes.
    EXPECT_FALSE(quvela::testing::run(service().delete_provider(fresh.id)));
    EXPECT_FALSE(keys->get(fresh.id));
}

// ---- Approval

class ApprovalTest : public AssistantTest {
protected:
    // Makes the provider and project on the first call and reuses them after that. Repeated calls
    // send the same draft, so the resulting proposals have equal digests and are told apart by
    // their ids.
    AssistantProposal propose() {
        if (!s) s = provider();
        if (!lab) lab = project();
        server->script(chat_completion_reply("Draft ready.", {propose_run_call("call_1", draft_arguments(*lab))}));
        AssistantResponse response = turn(*s, AssistantMode::operate);
        return response.proposals.at(0);
    }

    // The draft job, stored in one transaction as the route's callback does.
    Json create(const AssistantDraftRunTool& draft) {
        // Takes over what the run needs from the draft; the title, rationale, environment and seed
        // are not copied, as the tests look at the number and state of the jobs.
        domain::RunSpec run;
        run.project_id = draft.project_id;
        run.workflow_id = draft.workflow_id;
        run.workflow_version = "1.0.0";
        run.mode = draft.mode;
        run.inputs = draft.input_refs();
        run.parameters = draft.parameters();
        run.resources = draft.resources;
        domain::Job job = store->create_job(domain::build(run));
        return Json(job.id.str());
    }

    // An empty digest stands for the proposal's own, so a test passes one just to force a
    // mismatch. Errors thrown by the callback are not caught here, which keeps them distinct from
    // refusals by the service.
    std::string approve_failure(const AssistantProposal& p, std::string digest = {}) {
        try {
            service().approve_proposal(p.id, digest.empty() ? p.proposal_sha256 : digest,
                                       [this](const AssistantDraftRunTool& d) { return create(d); });
        } catch (const AssistantProposalError& e) {
            return e.what();
        }
        return "approved";
    }

    // Filled by propose() on its first call, or beforehand by a test that scripts its own reply.
    std::optional<AIProviderSettings> s;
    std::optional<domain::Project> lab;
};

TEST_F(ApprovalTest, OneApprovalMakesOneDraftJob) {
    AssistantProposal p = propose();
    // Has the form of a SHA-256 digest but the wrong value. The callback must not run, as the
    // empty job list shows, and the proposal stays open for the correct digest that follows.
    EXPECT_EQ(approve_failure(p, std::string(64, 'f')), "AI proposal content digest does not match.");
    EXPECT_EQ(store->list_jobs().size(), 0u);
    EXPECT_EQ(approve_failure(p), "approved");
    std::vector<domain::Job> jobs = store->list_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    // Approval goes no further than a draft job; nothing has been submitted to run.
    EXPECT_EQ(jobs[0].state, domain::JobState::draft);
    EXPECT_EQ(approve_failure(p), "AI proposal is unknown or expired.");
    EXPECT_EQ(store->list_jobs().size(), 1u);
}

TEST_F(ApprovalTest, ConcurrentApprovalsGiveOneJob) {
    AssistantProposal p = propose();
    // One promise reports that the first approval is inside its callback, the other holds it
    // there, so the overlap is certain and does not depend on timing.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // propose() has already built the service, so the service() calls from the two threads merely
    // return it and do not race to create it.
    std::thread first([&] {
        service().approve_proposal(p.id, p.proposal_sha256, [&](const AssistantDraftRunTool& d) {
            ++calls;
            entered.set_value();
            released.wait();
            return create(d);
        });
    });
    // Past this point the proposal is marked as being approved. If the service held its lock
    // during the callback, the approval below would block on it, `release` would not be set and
    // the test would hang.
    entered.get_future().wait();
    // While the first is in its callback, outside the lock.
    EXPECT_EQ(approve_failure(p), "AI proposal approval is already in progress.");
    release.set_value();
    first.join();
    EXPECT_EQ(approve_failure(p), "AI proposal is unknown or expired.");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(store->list_jobs().size(), 1u);
}

TEST_F(ApprovalTest, AFailedCallbackLeavesTheProposalApprovable) {
    AssistantProposal p = propose();
    // The callback's error must arrive with its own type, not wrapped in an
    // AssistantProposalError, so the caller can tell a failed job creation from a refused
    // approval.
    EXPECT_THROW(service().approve_proposal(p.id, p.proposal_sha256,
                                            [](const AssistantDraftRunTool&) -> Json { throw RuntimeError("disk full"); }),
                 RuntimeError);
    EXPECT_EQ(approve_failure(p), "approved");
    EXPECT_EQ(store->list_jobs().size(), 1u);
}

TEST_F(ApprovalTest, ProposalsExpireAfterFifteenMinutes) {
    AssistantProposal p = propose();
    // One second before the first proposal's end. The second one made here lives until 1799 s and
    // so outlasts it.
    now = at(15 * 60 - 1);
    AssistantProposal q = propose();
    EXPECT_EQ(service().pending_proposals(), 2u);
    // Exactly the first proposal's expiry time, and it is already refused: the last moment at
    // which it could be approved lies before expires_at.
    now = at(15 * 60);
    EXPECT_EQ(approve_failure(p), "AI proposal is unknown or expired.");
    EXPECT_EQ(service().pending_proposals(), 1u);
    EXPECT_EQ(approve_failure(q), "approved");
}

// Watches one file for being opened or read.
class OpenWatch {
public:
    // Non-blocking, so that asking when nothing has happened returns at once instead of waiting
    // for an event.
    explicit OpenWatch(const fs::path& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS), 0);
    }
    ~OpenWatch() { ::close(fd_); }
    // Reading takes the queued events away, so the answer covers the time since the previous call.
    // With nothing queued the read fails with -1 and the result is false.
    bool opened() const {
        // The kernel fills the buffer with inotify_event records, which need their own alignment.
        alignas(inotify_event) char buffer[4096];
        return ::read(fd_, buffer, sizeof buffer) > 0;
    }

private:
    int fd_;
};

TEST_F(ApprovalTest, AModelChosenLocalFileStaysClosedUntilApproval) {
    s = provider();
    lab = project();
    const fs::path fasta = dir / "outside" / "sequence.fasta";
    fs::create_directories(fasta.parent_path());
    // Written before the watch is set up, so creating the file does not count as opening it.
    files::write_atomic(fasta, ">p\nMKTAYIAKQRQISFVKSHFSRQ\n", {.sync = false});
    OpenWatch watch(fasta);
    // Just the first file is watched. The second URI shows that a system path, too, is accepted as
    // a proposal without its contents being looked at.
    for (const std::string& uri : {"file://" + fasta.string(), std::string("file:///etc/passwd")}) {
        SCOPED_TRACE(uri);
        server->script(chat_completion_reply(
            "", {propose_run_call("call", draft_arguments(*lab, "protein.structure_prediction", uri, "fasta", "real",
                                                          R"({"method":"auto"})"))}));
        AssistantResponse response = turn(*s, AssistantMode::plan);
        ASSERT_EQ(response.proposals.size(), 1u);
    }
    EXPECT_FALSE(watch.opened());
    // The user's approval checks the file: the compiler opens it now.
    workflows::WorkflowCompiler compiler(workflows::default_registry());
    domain::RunSpec run;
    run.project_id = lab->id;
    run.workflow_id = "protein.structure_prediction";
    // Taken from the registry, so the run follows the catalogue when this workflow's version
    // changes.
    run.workflow_version = workflows::default_registry().require_runnable(run.workflow_id).version;
    // Digest, size and media type are left unknown, as in the model's draft, so the URI is the one
    // thing the compiler has to go on.
    run.inputs = {domain::InputRef{"fasta", "file://" + fasta.string(), std::nullopt, std::nullopt, std::nullopt}};
    run.parameters = Json::object({{"method", "auto"}});
    // Its result is not examined, because the point here is whether the file gets opened.
    compiler.validate(domain::build(run));
    // Serves as the control for the check above: the watch does report an open, so its earlier
    // silence meant that the file had been left closed.
    EXPECT_TRUE(watch.opened());
}

}  // namespace
}  // namespace quvela::ai
