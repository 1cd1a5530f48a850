// The catalogue, schema, FASTA and project routes over real HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/api/route_fixture.hpp"
#include "support/chemistry/fake_interpreter.hpp"
#include "core/text.hpp"

namespace quvela::api {
namespace {

using testing::Reply;
using ::testing::HasSubstr;

class WorkflowRoutes : public testing::RouteTest {};

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scientific environment on this computer whose python answers the
// prefix question and a capability probe that lacks ASE until its pip has
// run. Its pip records its arguments, says it started, then waits for the
// release file; with the fail file present it fails instead.
class FakeScientificPython {
public:
    explicit FakeScientificPython(const fs::path& root) : root_(root) {
        fs::create_directories(root_ / "env/bin");
        const std::string env = fs::canonical(root_ / "env").string();
        const std::string common = R"("python": "3.11.2", "openmm": null, "mdanalysis": null, "numpy": "1.24.2", )"
                                   R"("matplotlib": null, "mace": null, "torch": null, "pdbfixer": null, )"
                                   R"("vina": null, "meeko": null, "rdkit": null, "platforms": [], "pip": "available", )";
        const std::string before = "{" + common + R"("ase": null, "missing": ["OpenMM", "ASE"]})";
        const std::string after = "{" + common + R"("ase": "3.22.1", "missing": ["OpenMM"]})";
        std::ofstream(python()) << "#!/bin/sh\n"
                                   "if [ \"$1\" = \"-c\" ]; then\n"
                                   "  case \"$2\" in \"import sys; print(sys.prefix)\") echo '" << env << "'; exit 0;; esac\n"
                                   "  if [ -e '" << file("installed") << "' ]; then echo '" << after << "';\n"
                                   "  else echo '" << before << "'; fi\n"
                                   "  exit 0\n"
                                   "fi\n"
                                   "echo x >> '" << file("pip-calls") << "'\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << file("pip.argv") << "'\n"
                                   "touch '" << file("started") << "'\n"
                                   "i=0; while [ ! -e '" << file("release") << "' ] && [ $i -lt 600 ]; do "
                                   "sleep 0.05; i=$((i+1)); done\n"
                                   "if [ -e '" << file("fail") << "' ]; then echo 'password=hunter2' >&2; "
                                   "echo 'No matching distribution found' >&2; exit 1; fi\n"
                                   "touch '" << file("installed") << "'\n";
        ::chmod(python().c_str(), 0755);
    }
    fs::path python() const { return root_ / "env/bin/python3"; }
    std::string file(const std::string& name) const { return (root_ / name).string(); }
    void touch(const std::string& name) const { std::ofstream(file(name)) << "x"; }
    bool exists(const std::string& name) const { return fs::exists(file(name)); }
    std::size_t pip_calls() const {
        std::ifstream in(file("pip-calls"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

private:
    fs::path root_;
};

TEST_F(WorkflowRoutes, CatalogueAndSchemas) {
    Json all = parse_json(get("/api/v1/workflows").body);
    Json runnable = parse_json(get("/api/v1/workflows?include_planned=false").body);
    std::size_t planned = 0;
    for (const Json& item : all.as_array()) planned += item.find("readiness")->as_string() == "planned";
    EXPECT_EQ(runnable.as_array().size() + planned, all.as_array().size());
    for (const Json& item : runnable.as_array()) EXPECT_NE(item.find("readiness")->as_string(), "planned");
    // Sorted by name without regard to letter case.
    for (std::size_t i = 1; i < all.as_array().size(); ++i)
        EXPECT_LE(text::casefold(all.as_array()[i - 1].find("name")->as_string()),
                  text::casefold(all.as_array()[i].find("name")->as_string()));
    EXPECT_EQ(get("/api/v1/workflows?include_planned=maybe").status, 422);

    Reply schema = get("/api/v1/workflows/protein.structure_prediction/schema");
    ASSERT_EQ(schema.status, 200);
    Json reply = parse_json(schema.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "readiness", "runnable", "supported_modes", "inputs",
                                              "parameters", "limitations"}));
    EXPECT_EQ(reply.find("id")->as_string(), "protein.structure_prediction");
    EXPECT_EQ(reply.find("runnable")->as_bool(), true);
    EXPECT_TRUE(reply.find("inputs")->is_object());

    Reply unknown = get("/api/v1/workflows/no.such.workflow/schema");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"detail":"Workflow not found."})");
}

TEST_F(WorkflowRoutes, FastaInspectionTable) {
    auto write = [&](const std::string& name, const std::string& content) {
        auto path = data_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    };
    std::string residues;
    while (residues.size() < 1234) residues += "MKTAYIAKQRQISFVKSHFSRQ";
    residues.resize(1234);
    auto single = write("single.fasta", ">sp|P1|demo protein\n" + residues.substr(0, 600) + "\n" +
                                            residues.substr(600) + "\n");
    auto pair = write("pair.fasta", ">a\nMKV\n>b\nMKW\n");
    auto latin1 = write("latin1.fasta", ">caf\xe9\nMKV\n");
    auto link = data_ / "link.fasta";
    std::filesystem::create_symlink(single, link);
    const std::string uri = "file://" + single.string();

    struct Case {
        std::string name;
        std::string uri;
        int status;
        std::string message;  // the detail for 422, else the view's message
    };
    const std::vector<Case> cases = {
        {"one protein of 1234 residues", uri, 200, "Ready: 1 protein record with 1,234 residues."},
        {"a query string", uri + "?download=1", 422, "value must be an unqualified local file URI"},
        {"a fragment", uri + "#x", 422, "value must be an unqualified local file URI"},
        {"not a file URI", "https://example.org/single.fasta", 422, "value must be an unqualified local file URI"},
        {"a symbolic link", "file://" + link.string(), 422, "Symbolic-link FASTA inputs are not allowed."},
        {"a missing file", "file://" + (data_ / "gone.fasta").string(), 422,
         "The selected FASTA file is not available."},
        {"invalid UTF-8", "file://" + latin1.string(), 422, "The FASTA must be UTF-8 text."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = post("/api/v1/workflows/protein.structure_prediction/inspect-fasta",
                           write_json(Json::object({{"uri", Json(c.uri)}}), JsonFormat::compact_utf8()));
        ASSERT_EQ(reply.status, c.status) << reply.body;
        Json body = parse_json(reply.body);
        if (c.status == 422) {
            EXPECT_EQ(body.find("detail")->as_string(), c.message);
            continue;
        }
        EXPECT_EQ(body.find("filename")->as_string(), "single.fasta");
        EXPECT_EQ(body.find("record_count")->as_int64(), 1);
        EXPECT_EQ(body.find("total_residues")->as_int64(), 1234);
        EXPECT_EQ(body.find("first_record_residues")->as_int64(), 1234);
        EXPECT_EQ(body.find("accepted")->as_bool(), true);
        EXPECT_EQ(body.find("message")->as_string(), c.message);
    }

    Json two = parse_json(post("/api/v1/workflows/protein.structure_prediction/inspect-fasta",
                               R"({"uri":"file://)" + pair.string() + R"("})")
                              .body);
    EXPECT_EQ(two.find("record_count")->as_int64(), 2);
    EXPECT_EQ(two.find("accepted")->as_bool(), false);
    EXPECT_FALSE(two.find("message")->as_string().empty());

    EXPECT_EQ(post("/api/v1/workflows/protein.structure_prediction/inspect-fasta", R"({"uri":""})").status, 422);
}

TEST_F(WorkflowRoutes, ProjectsAreCreatedAndListedNewestFirst) {
    Reply first = post("/api/v1/projects", R"({"name":"Kinase panel","description":"EGFR variants"})");
    ASSERT_EQ(first.status, 201);
    Json created = parse_json(first.body);
    EXPECT_EQ(created.find("name")->as_string(), "Kinase panel");
    EXPECT_EQ(created.find("created_at")->as_string(), created.find("updated_at")->as_string());
    ASSERT_EQ(post("/api/v1/projects", R"({"name":"Second"})").status, 201);

    Json listed = parse_json(get("/api/v1/projects").body);
    ASSERT_EQ(listed.as_array().size(), 2u);
    EXPECT_EQ(listed.as_array()[0].find("name")->as_string(), "Second");
    EXPECT_EQ(listed.as_array()[1].find("id")->as_string(), created.find("id")->as_string());

    for (std::string body : {R"({"name":""})", R"({"name":"x","owner":"me"})",
                             R"({"name":"Authorization: Bearer abcdef0123456789"})",
                             R"({"name":"ok","description":"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----"})"}) {
        SCOPED_TRACE(body);
        Reply refused = post("/api/v1/projects", body);
        EXPECT_EQ(refused.status, 422);
        EXPECT_THAT(refused.body, ::testing::Not(HasSubstr("abcdef0123456789")));
    }
    EXPECT_EQ(parse_json(get("/api/v1/projects").body).as_array().size(), 2u);
}

class InstallRoute : public WorkflowRoutes {
protected:
    domain::ComputeProfile profile_with(const fs::path& python) {
        domain::ComputeProfile profile;
        profile.name = "this computer";
        profile.backend_type = domain::ComputeBackendType::local;
        profile.config = Json::object({{"scientific_python", Json(python.string())}});
        profile = domain::build(profile);
        store_->save_compute_profile(profile);
        return profile;
    }
};

TEST_F(InstallRoute, IntoTheLocalEnvironmentOneAtATime) {
    FakeScientificPython env(data_ / "scientific");
    domain::ComputeProfile profile = profile_with(env.python());
    const std::string body = R"({"profile_id":")" + profile.id.str() + R"("})";
    const std::string install = "/api/v1/workflows/materials.discovery/install";

    auto first = std::async(std::launch::async, [&] { return post(install, body); });
    for (int i = 0; i < 1500 && !env.exists("started"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(env.exists("started"));
    // A second install into the same environment is refused while the
    // first runs; the preflight still answers.
    Reply second = post(install, body);
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body,
              R"({"detail":"Another installation into this scientific environment is still running. Wait for it )"
              R"(to finish, then check again."})");
    Reply checked = post("/api/v1/workflows/materials.discovery/preflight", body);
    ASSERT_EQ(checked.status, 200) << checked.body;
    EXPECT_EQ(parse_json(checked.body).find("can_launch")->as_bool(), false);
    env.touch("release");
    Reply done = first.get();
    ASSERT_EQ(done.status, 200) << done.body;
    Json result = parse_json(done.body);
    EXPECT_EQ(result.find("status")->as_string(), "ready");
    EXPECT_EQ(result.find("packages")->as_array().size(), 1u);
    EXPECT_EQ(result.find("packages")->as_array()[0].as_string(), "ase");
    EXPECT_EQ(result.find("scientific_python")->as_string(), env.python().string());
    EXPECT_EQ(result.find("preflight")->find("can_launch")->as_bool(), true);
    EXPECT_EQ(env.pip_calls(), 1u);

    // Ready already: answered without installing anything.
    Reply ready = post(install, body);
    ASSERT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(parse_json(ready.body).find("status")->as_string(), "ready");
    EXPECT_TRUE(parse_json(ready.body).find("packages")->as_array().empty());
    EXPECT_EQ(env.pip_calls(), 1u);

    struct Case {
        std::string workflow;
        std::string profile_body;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"protein.design", body, 409,
         "The Protein design pipeline is not in this version of Quvela, so no compute target can run this workflow "
         "yet."},
        {"materials.discovery", R"({"profile_id":")" + Uuid::random_v4().str() + R"("})", 404,
         "Compute profile not found."},
        {"no.such.workflow", body, 404, "Workflow not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workflow);
        Reply refused = post("/api/v1/workflows/" + c.workflow + "/install", c.profile_body);
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(parse_json(refused.body).find("detail")->as_string(), c.detail);
    }
    EXPECT_EQ(env.pip_calls(), 1u);
}

// Every engine the catalogue names, as this computer's discovery finds them:
// a scientific Python that imports every package and a program of each
// engine on PATH. None of them is run beyond the probe.
class EveryEngineHere {
public:
    explicit EveryEngineHere(const fs::path& root) : root_(root) {
        fs::create_directories(root_ / "bin");
        const std::string probe =
            R"({"python": "3.11.2", "openmm": "8.1.1", "platforms": ["CPU"], "pdbfixer": "1.9", )"
            R"("mdanalysis": "2.10.0", "numpy": "1.26.4", "matplotlib": "3.8.2", "vina": "1.2.7", )"
            R"("meeko": "0.7.1", "rdkit": "2025.03.1", "ase": "3.23.0", "mace": "0.3.6", "torch": "2.5.1", )"
            R"("missing": [], "pip": "available", "prefix": "/nonexistent"})";
        std::ofstream(python()) << "#!/bin/sh\necho '" << probe << "'\n";
        ::chmod(python().c_str(), 0755);
        for (const char* engine : {"gmx", "plumed", "RNAfold", "xtb", "colabfold_batch", "rfdiffusion", "proteinmpnn"}) {
            const fs::path program = root_ / "bin" / engine;
            std::ofstream(program) << "#!/bin/sh\nexit 0\n";
            ::chmod(program.c_str(), 0755);
        }
    }
    fs::path python() const { return root_ / "python3"; }
    fs::path bin() const { return root_ / "bin"; }

private:
    fs::path root_;
};

// A run whose workflow this build has no pipeline for is refused with the
// sentence that says so, on the check, the install and the submission, even
// where every engine it names is present.
TEST_F(InstallRoute, APipelineNotInThisBuildIsNeverReadyEvenWithEveryEngineOnPath) {
    EveryEngineHere engines(data_ / "engines");
    chemistry::testing::ScopedEnv path("PATH", engines.bin().string() + ":" + std::getenv("PATH"));
    domain::ComputeProfile profile = profile_with(engines.python());
    const std::string body = R"({"profile_id":")" + profile.id.str() + R"("})";
    const std::string sentence =
        "The Aptamer candidate generation pipeline is not in this version of Quvela, so no compute target can run "
        "this workflow yet.";

    Reply checked = post("/api/v1/workflows/nucleic.aptamer/preflight", body);
    ASSERT_EQ(checked.status, 200) << checked.body;
    Json report = parse_json(checked.body);
    EXPECT_EQ(report.find("can_launch")->as_bool(), false);
    const JsonArray& checks = report.find("checks")->as_array();
    ASSERT_EQ(checks.size(), 2u) << checked.body;
    EXPECT_EQ(checks[0].find("id")->as_string(), "pipeline");
    EXPECT_EQ(checks[0].find("guidance")->as_array().at(0).as_string(), sentence);
    // The engine itself was found.
    EXPECT_EQ(checks[1].find("id")->as_string(), "rnafold");
    EXPECT_EQ(checks[1].find("status")->as_string(), "ready");

    Reply install = post("/api/v1/workflows/nucleic.aptamer/install", body);
    EXPECT_EQ(install.status, 409);
    EXPECT_EQ(parse_json(install.body).find("detail")->as_string(), sentence);

    domain::RunSpec spec;
    spec.project_id = project().id;
    spec.workflow_id = "nucleic.aptamer";
    spec.workflow_version = "0.1.0";
    spec.mode = domain::ExecutionMode::real;
    domain::Job job = store_->create_job(domain::build(spec));
    Reply submitted = post("/api/v1/jobs/" + job.id.str() + "/submit", body);
    EXPECT_EQ(submitted.status, 409);
    Json detail = *parse_json(submitted.body).find("detail");
    EXPECT_EQ(detail.find("message")->as_string(), sentence);
    EXPECT_EQ(detail.find("environment_preflight")->find("can_launch")->as_bool(), false);
    EXPECT_EQ(store_->get_job(job.id)->state, domain::JobState::draft);

    // The same computer is ready for a workflow that computes here.
    Reply ready = post("/api/v1/workflows/materials.discovery/preflight", body);
    ASSERT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(parse_json(ready.body).find("can_launch")->as_bool(), true) << ready.body;
}

TEST_F(InstallRoute, FailureAnswersOneSentenceEndingWithTheInstallersLastLine) {
    FakeScientificPython env(data_ / "scientific");
    env.touch("release");
    env.touch("fail");
    domain::ComputeProfile profile = profile_with(env.python());
    Reply failed = post("/api/v1/workflows/materials.discovery/install",
                        R"({"profile_id":")" + profile.id.str() + R"("})");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(parse_json(failed.body).find("detail")->as_string(),
              "Scientific software installation failed: pip exited with code 1: No matching distribution found");
}

}  // namespace
}  // namespace quvela::api
