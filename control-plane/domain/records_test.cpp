#include "domain/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "domain/record_text.hpp"
#include "core/text.hpp"

namespace quvela::domain {
namespace {

const std::string U1 = "0b7f6c3e-5a2d-4c1b-9e8f-1a2b3c4d5e6f";
const std::string U2 = "1c8e7d4f-6b3e-4d2c-8f9a-2b3c4d5e6f70";
const std::string H = std::string(64, 'a');

// A row: a patch laid over a valid base (a member set to "$absent" removes
// it), then either acceptance (expect empty) or the first error's location
// ("" for a record check) and its message, or "type:" and its type.
struct Row {
    std::string patch;
    std::string loc;
    std::string expect;
};

Json apply_patch(const Json& base, const Json& patch) {
    JsonObject out;
    for (const JsonMember& m : base.as_object())
        if (!patch.contains(m.first)) out.push_back(m);
    for (const JsonMember& m : patch.as_object())
        if (!(m.second.is_string() && m.second.as_string() == "$absent")) out.push_back(m);
    return Json(std::move(out));
}

template <Record R>
void check_rows(const std::string& base_text, const std::vector<Row>& rows) {
    const Json base = parse_json(base_text);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(schema_v<R>.name) + " " + row.patch);
        const Json input = apply_patch(base, parse_json(row.patch));
        if (row.expect.empty()) {
            EXPECT_NO_THROW((void)read<R>(input));
            continue;
        }
        try {
            (void)read<R>(input);
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& e) {
            ASSERT_FALSE(e.errors().empty());
            const FieldError& first = e.errors().front();
            EXPECT_EQ(text::join(first.loc, "."), row.loc);
            if (row.expect.rfind("type:", 0) == 0)
                EXPECT_EQ(first.type, row.expect.substr(5)) << first.msg;
            else
                EXPECT_EQ(first.msg, row.expect);
        }
    }
}

TEST(Records, InputRef) {
    check_rows<InputRef>(R"({"logical_name":"protein","uri":"file:///data/p.pdb"})",
                         {
                             {R"({})", "", ""},
                             {R"({"logical_name":"Protein"})", "logical_name", "type:string_pattern_mismatch"},
                             {R"({"logical_name":")" + std::string(128, 'a') + R"("})", "", ""},
                             {R"({"logical_name":")" + std::string(129, 'a') + R"("})", "logical_name",
                              "type:string_pattern_mismatch"},
                             {R"({"uri":""})", "uri", "type:string_too_short"},
                             {R"({"uri":"s3://b/k?sig=1"})", "uri", "input URI must not contain query or fragment data"},
                             {R"({"uri":"https://u:p@h/x"})", "uri", "input URI must not contain user information"},
                             {R"({"uri":"pdb:1abc"})", "", ""},
                             {R"({"sha256":")" + std::string(64, 'A') + R"("})", "", ""},
                             {R"({"sha256":")" + std::string(63, 'a') + R"("})", "sha256", "type:string_pattern_mismatch"},
                             {R"({"size_bytes":-1})", "size_bytes", "type:greater_than_equal"},
                             {R"({"media_type":")" + std::string(256, 'x') + R"("})", "media_type", "type:string_too_long"},
                             {R"({"uri":"$absent"})", "uri", "type:missing"},
                         });
}

TEST(Records, ResourceRequest) {
    check_rows<ResourceRequest>("{}", {
                                          {R"({"cpus":4096,"gpus":1024,"nodes":100000})", "", ""},
                                          {R"({"cpus":0})", "cpus", "type:greater_than_equal"},
                                          {R"({"cpus":4097})", "cpus", "type:less_than_equal"},
                                          {R"({"memory_gib":0})", "memory_gib", "type:greater_than"},
                                          {R"({"memory_gib":65536})", "", ""},
                                          {R"({"memory_gib":65536.5})", "memory_gib", "type:less_than_equal"},
                                          {R"({"walltime_minutes":525601})", "walltime_minutes", "type:less_than_equal"},
                                          {R"({"gpu_type":"a100"})", "", "gpu_type requires at least one requested GPU"},
                                          {R"({"gpu_type":"a100","gpus":1})", "", ""},
                                          {R"({"gpu_type":""})", "gpu_type", "type:string_too_short"},
                                      });
}

TEST(Records, EnvironmentSpec) {
    check_rows<EnvironmentSpec>(
        "{}", {
                  {R"({"mode":"modules_conda","modules":["gromacs/2022","cuda 12"]})", "", ""},
                  {R"({"mode":"docker"})", "mode", "type:enum"},
                  {R"({"modules":["ok","a\u200bb"]})", "modules",
                   "module name 1 contains unsupported control character U+200B"},
                  {R"({"conda_environment":"md\u2028"})", "conda_environment",
                   "environment runtime value contains unsupported control character U+2028"},
                  {R"({"container_image":")" + std::string(2049, 'x') + R"("})", "container_image",
                   "type:string_too_long"},
                  {R"({"mode":"container"})", "", "container mode requires container_image"},
                  {R"({"mode":"container","container_image":""})", "", "container mode requires container_image"},
                  {R"({"container_digest":"sha256:1"})", "", "container_digest requires container_image"},
                  {R"({"mode":"container","container_image":"img","container_digest":"sha256:1"})", "", ""},
                  // Words after "conda run -n" and "apptainer exec" in the job's
                  // scripts: a leading "-" would be an option of those programs.
                  {R"({"mode":"modules_conda","conda_environment":"--prefix=/tmp/x"})", "conda_environment",
                   "conda_environment must not begin with '-'"},
                  {R"({"mode":"container","container_image":"--bind=/:/host"})", "container_image",
                   "container_image must not begin with '-'"},
                  {R"({"mode":"container","container_image":"docker://a/b-c","conda_environment":"md-2"})", "", ""},
              });
}

TEST(Records, CheckpointPolicy) {
    check_rows<CheckpointPolicy>("{}", {
                                           {R"({"mode":"periodic","interval_minutes":1440})", "", ""},
                                           {R"({"mode":"periodic","interval_minutes":1441})", "interval_minutes",
                                            "type:less_than_equal"},
                                           {R"({"interval_minutes":0})", "interval_minutes", "type:greater_than_equal"},
                                           {R"({"retain_latest":3})", "retain_latest", "Input should be 2"},
                                           {R"({"mode":"periodic"})", "", "periodic checkpointing requires interval_minutes"},
                                           {R"({"interval_minutes":5})", "", "disabled checkpointing cannot set interval_minutes"},
                                       });
}

const std::string RUN_SPEC_BASE =
    R"({"project_id":")" + U1 + R"(","workflow_id":"protein.basic_md","workflow_version":"1.0"})";

TEST(Records, RunSpec) {
    check_rows<RunSpec>(
        RUN_SPEC_BASE,
        {
            {R"({"schema_version":"2.0"})", "schema_version", "Input should be '1.0'"},
            {R"({"workflow_id":"ab"})", "workflow_id", "type:string_pattern_mismatch"},
            {R"({"workflow_version":""})", "workflow_version", "type:string_too_short"},
            {R"({"mode":"dry_run"})", "", ""},
            {R"({"mode":"fast"})", "mode", "type:enum"},
            {R"({"parameters":{"auth":{"client-secret":"x"}}})", "parameters",
             "raw credential-like parameter is forbidden: parameters.auth.client-secret"},
            {R"({"parameters":{"max_tokens":5}})", "parameters",
             "raw credential-like parameter is forbidden: parameters.max_tokens"},
            {R"({"parameters":{"steps":[1,{"apiKey":2}]}})", "", ""},
            {R"({"parameters":[]})", "parameters", "type:dict_type"},
            {R"({"inputs":[{"logical_name":"a","uri":"x?y=1"}]})", "inputs.0.uri",
             "input URI must not contain query or fragment data"},
            {R"({"resources":{"gpu_type":"a100"}})", "resources", "gpu_type requires at least one requested GPU"},
            {R"({"checkpoint_policy":{"mode":"periodic"}})", "checkpoint_policy",
             "periodic checkpointing requires interval_minutes"},
            {R"({"random_seed":9223372036854775807})", "", ""},
            {R"({"random_seed":9223372036854775808})", "random_seed", "type:int_parsing_size"},
            {R"({"random_seed":-1})", "random_seed", "type:greater_than_equal"},
            {R"({"created_at":"2026-01-02T03:04:05"})", "created_at", "created_at must be timezone-aware"},
            {R"({"created_at":"2026-01-02T03:04:05Z"})", "", ""},
            {R"({"project_id":"nope"})", "project_id", "type:uuid_parsing"},
            {R"({"surprise":1})", "surprise", "type:extra_forbidden"},
        });
}

TEST(Records, WorkflowDefinition) {
    check_rows<WorkflowDefinition>(
        R"({"id":"protein.basic_md","version":"1","name":"MD","description":"d","readiness":"beta",)"
        R"("entrypoint":"scripts/workflows/basic_md.py"})",
        {
            {R"({"readiness":"planned"})", "", "planned workflows cannot expose a runnable entrypoint"},
            {R"({"readiness":"planned","entrypoint":""})", "", "planned workflows cannot expose a runnable entrypoint"},
            {R"({"readiness":"planned","entrypoint":null})", "", ""},
            {R"({"entrypoint":""})", "", "runnable workflows require an entrypoint"},
            {R"({"entrypoint":null})", "", "runnable workflows require an entrypoint"},
            {R"({"readiness":"$absent"})", "readiness", "type:missing"},
            {R"({"name":")" + std::string(161, 'n') + R"("})", "name", "type:string_too_long"},
            {R"({"description":""})", "description", "type:string_too_short"},
            {R"({"supported_modes":["real","demo","real"]})", "", ""},
            {R"({"supported_modes":["live"]})", "supported_modes.0", "type:enum"},
            {R"({"checkpoint_engines":["gromacs"],"input_schema":{"type":"object"}})", "", ""},
        });
    WorkflowDefinition planned = read<WorkflowDefinition>(parse_json(
        R"({"id":"x.planned","version":"1","name":"n","description":"d","readiness":"planned"})"));
    EXPECT_FALSE(planned.is_runnable());
    EXPECT_EQ(planned.supported_modes, std::set<ExecutionMode>{ExecutionMode::real});
    EXPECT_FALSE(to_json(planned).contains("is_runnable"));
}

TEST(Records, CredentialRef) {
    check_rows<CredentialRef>(
        R"({"provider":"ssh_agent","reference":"ssh-agent:default","label":"Agent"})",
        {
            {R"({"provider":"cloud_sdk","reference":"default"})", "", ""},
            {R"({"provider":"vault"})", "provider", "type:enum"},
            {R"({"reference":"aws:a/b"})", "reference", "credential reference must be an opaque provider locator"},
            {R"({"reference":"env:AKIAIOSFODNN7EXAMPLE"})", "reference",
             "credential reference must not contain credential material"},
            {R"({"label":"password=hunter2"})", "label", "credential label must not contain credential material"},
            {R"({"label":""})", "label", "type:string_too_short"},
        });
}

TEST(Records, CostGuardrail) {
    check_rows<CostGuardrail>("{}", {
                                        {R"({"currency":"EUR","confirmation_threshold":5,"hard_limit":5})", "", ""},
                                        {R"({"currency":"eur"})", "currency", "type:string_pattern_mismatch"},
                                        {R"({"confirmation_threshold":-0.5})", "confirmation_threshold",
                                         "type:greater_than_equal"},
                                        {R"({"hard_limit":0})", "hard_limit", "type:greater_than"},
                                        {R"({"confirmation_threshold":10,"hard_limit":9.99})", "",
                                         "hard_limit cannot be below confirmation_threshold"},
                                        {R"({"allow_spot":"yes"})", "allow_spot", "type:bool_type"},
                                    });
}

TEST(Records, ComputeProfile) {
    check_rows<ComputeProfile>(
        R"({"name":"Local","backend_type":"local"})",
        {
            {R"({"config":{"items":[1,2,{"password":"x"}]}})", "config",
             "raw credential-like field is forbidden: config.items[2].password"},
            {R"({"config":{"host":"h","port":22}})", "", ""},
            {R"({"name":"token: abc"})", "name", "compute profile name must not contain credential material"},
            {R"({"backend_type":"azure_batch"})", "", ""},
            {R"({"backend_type":"nomad"})", "backend_type", "type:enum"},
            {R"({"credential_refs":[{"provider":"ssh_agent","reference":"x/y","label":"l"}]})",
             "credential_refs.0.reference", "credential reference must be an opaque provider locator"},
            {R"({"cost_guardrail":{"hard_limit":-1}})", "cost_guardrail.hard_limit", "type:greater_than"},
        });
    EXPECT_EQ(find_secret_key(parse_json(R"({"a":{"Client_Secret":1}})")), "config.a.Client_Secret");
    EXPECT_EQ(find_secret_key(parse_json(R"({"env":{"X-Auth-Token":1}})"), "environment"),
              "environment.env.X-Auth-Token");
}

TEST(Records, CapabilitySnapshot) {
    check_rows<CapabilitySnapshot>(
        R"({"profile_id":")" + U1 + R"("})",
        {
            {R"({"engines":{"gmx":"2022.5","python":"/usr/bin/python3"},"features":["gpu","gpu"]})", "", ""},
            {R"({"engines":{"gmx":2022}})", "engines.gmx", "type:string_type"},
            {R"({"observed_at":"2026-01-02T03:04:05.5"})", "observed_at", "observed_at must be timezone-aware"},
            {R"({"scheduler":")" + std::string(256, 's') + R"("})", "scheduler", "type:string_too_long"},
        });
}

TEST(Records, Project) {
    check_rows<Project>(R"({"name":"Kinases"})",
                        {
                            {R"({"description":"secret = abc"})", "description",
                             "project text must not contain credential material"},
                            {R"({"name":"https://u:p@host"})", "name", "project text must not contain credential material"},
                            {R"({"name":")" + std::string(201, 'n') + R"("})", "name", "type:string_too_long"},
                            {R"({"created_at":"2026-01-02T03:04:05"})", "", ""},
                        });
}

const std::string DESCRIPTORS =
    R"({"formula":"C2H6O","molecular_weight":46.07,"exact_mass":46.04,"logp":-0.0014,"h_bond_donors":1,)"
    R"("h_bond_acceptors":1,"rotatable_bonds":0,"tpsa":20.23,"qed":0.41})";

TEST(Records, MoleculeDescriptors) {
    check_rows<MoleculeDescriptors>(DESCRIPTORS, {
                                                      {R"({"molecular_weight":0})", "molecular_weight", "type:greater_than"},
                                                      {R"({"qed":1.0001})", "qed", "type:less_than_equal"},
                                                      {R"({"tpsa":-1})", "tpsa", "type:greater_than_equal"},
                                                      {R"({"logp":-1e9})", "", ""},
                                                      {R"({"formula":"$absent"})", "formula", "type:missing"},
                                                  });
}

const std::string MOLECULE = R"({"project_id":")" + U1 +
                              R"(","name":"ethanol","source_kind":"smiles","canonical_smiles":"CCO",)"
                              R"("isomeric_smiles":"CCO","molblock":"m","formal_charge":0,"atom_count":9,)"
                              R"("heavy_atom_count":3,"descriptors":)" +
                              DESCRIPTORS + R"(,"structure_sha256":")" + H + R"("})";

TEST(Records, MoleculeDocument) {
    check_rows<MoleculeDocument>(
        MOLECULE, {
                       {R"({"parent_revision_id":")" + U2 + R"("})", "", "first molecule revision cannot have a parent"},
                       {R"({"revision":2})", "", "later molecule revisions require a parent"},
                       {R"({"revision":2,"parent_revision_id":")" + U2 + R"("})", "", ""},
                       {R"({"conformer_seed":7})", "", "conformer_seed requires a generated conformer"},
                       {R"({"conformer_seed":2147483648,"conformer_molblock":"c"})", "conformer_seed",
                        "type:less_than_equal"},
                       {R"({"created_at":"2026-01-02T03:04:05"})", "", "created_at must be timezone-aware"},
                       {R"({"structure_sha256":")" + std::string(64, 'A') + R"("})", "structure_sha256",
                        "type:string_pattern_mismatch"},
                       {R"({"source_kind":"pdb"})", "source_kind", "type:enum"},
                       {R"({"atom_count":0})", "atom_count", "type:greater_than_equal"},
                       {R"({"descriptors":{"formula":"C"}})", "descriptors.molecular_weight", "type:missing"},
                   });
}

TEST(Records, Job) {
    check_rows<Job>(R"({"project_id":")" + U1 + R"(","run_spec_id":")" + U2 + R"("})",
                    {
                        {R"({"state":"canceling","target_profile_id":")" + U1 + R"("})", "", ""},
                        {R"({"state":"done"})", "state", "type:enum"},
                        {R"({"created_at":"2026-01-02T03:04:05"})", "", ""},
                        {R"({"run_spec_id":"$absent"})", "run_spec_id", "type:missing"},
                    });
}

const std::string ATTEMPT = R"({"job_id":")" + U1 + R"(","attempt_number":1,"profile_id":")" + U2 +
                             R"(","backend_type":"local","idempotency_key":"job:a:profile:b:attempt:1"})";

TEST(Records, JobAttempt) {
    check_rows<JobAttempt>(
        ATTEMPT,
        {
            {R"({"attempt_number":0})", "attempt_number", "type:greater_than_equal"},
            {R"({"idempotency_key":"short"})", "idempotency_key", "type:string_too_short"},
            {R"({"checkpoint_sha256":")" + H + R"("})", "",
             "checkpoint_artifact_id and checkpoint_sha256 must be set together"},
            {R"({"checkpoint_artifact_id":")" + U1 + R"(","checkpoint_sha256":")" + H + R"("})", "",
             "checkpoint lineage requires a parent attempt"},
            {R"({"checkpoint_artifact_id":")" + U1 + R"(","checkpoint_sha256":")" + H +
                 R"(","parent_attempt_id":")" + U2 + R"("})",
             "", ""},
            {R"({"provider_event_cursor":-1})", "provider_event_cursor", "type:greater_than_equal"},
            {R"({"provider_event_cursor":1.5})", "provider_event_cursor", "type:int_type"},
            {R"({"submitted_at":"2026-01-02T03:04:05"})", "submitted_at", "submitted_at must be timezone-aware"},
            {R"({"submitted_at":null})", "", ""},
            {R"({"provider_job_id":")" + std::string(1025, 'p') + R"("})", "provider_job_id",
             "type:string_too_long"},
        });
    JobAttempt a = read<JobAttempt>(apply_patch(
        parse_json(ATTEMPT), parse_json(R"({"provider_metadata":{"api_key":"k","log":"token=abc"}})")));
    EXPECT_EQ(write_json(a.provider_metadata), R"({"api_key":"[REDACTED]","log":"token=[REDACTED]"})");
}

TEST(Records, JobEvent) {
    check_rows<JobEvent>(R"({"job_id":")" + U1 + R"(","sequence":1,"kind":"state"})",
                         {
                             {R"({"sequence":0})", "sequence", "type:greater_than_equal"},
                             {R"({"kind":""})", "kind", "type:string_too_short"},
                             {R"({"state":"queued","attempt_id":")" + U2 + R"("})", "", ""},
                             {R"({"message":")" + std::string(10001, 'm') + R"("})", "", ""},
                         });
    JobEvent e;
    e.job_id = Uuid::random_v4();
    e.kind = "state";
    e.message = "login failed: password=hunter2";
    e.provider_payload = parse_json(R"({"secret":{"a":1},"text":"Authorization: Bearer abc"})");
    JobEvent built = build(e);
    EXPECT_EQ(built.message, "login failed: password=[REDACTED]");
    EXPECT_EQ(write_json(built.provider_payload), R"({"secret":"[REDACTED]","text":"Authorization: Bearer [REDACTED]"})");

    // Bounded when built; a stored message that redaction lengthened reads back.
    e.message = std::string(10001, 'm');
    EXPECT_THROW(build(e), ValidationError);
    std::string near_bound(9990, 'm');
    e.message = near_bound + " token=a";
    JobEvent lengthened = build(e);
    EXPECT_GT(text::length(lengthened.message), 10000u);
    EXPECT_EQ(read_text<JobEvent>(to_json_text(lengthened)), lengthened);
}

TEST(Records, Artifact) {
    check_rows<Artifact>(
        R"({"job_id":")" + U1 + R"(","attempt_id":")" + U2 +
            R"(","logical_name":"output/report.html","artifact_type":"report","size_bytes":10,"sha256":")" + H +
            R"(","local_uri":"file:///tmp/r.html"})",
        {
            {R"({"local_uri":"","remote_uri":null})", "", "artifact requires a local or remote URI"},
            {R"({"local_uri":null,"remote_uri":"s3://b/k"})", "", ""},
            {R"({"local_uri":"s3://b/k#x"})", "local_uri", "artifact URI must not contain query or fragment data"},
            {R"({"logical_name":"../etc/passwd"})", "logical_name",
             "artifact logical_name must be a normalized portable relative path"},
            {R"({"size_bytes":-1})", "size_bytes", "type:greater_than_equal"},
            {R"({"sync_state":"verified"})", "", ""},
            {R"({"sync_state":"done"})", "sync_state", "type:enum"},
        });
}

TEST(Records, UndeclaredKeyAndWrongTypeInOneError) {
    const Json input = apply_patch(parse_json(RUN_SPEC_BASE),
                                   parse_json(R"({"resources":{"cpus":"four","turbo":true},"colour":"red"})"));
    try {
        (void)read<RunSpec>(input);
        FAIL();
    } catch (const ValidationError& e) {
        ASSERT_EQ(e.errors().size(), 3u);
        EXPECT_THAT(e.errors()[0].loc, ::testing::ElementsAre("resources", "cpus"));
        EXPECT_EQ(e.errors()[0].type, "int_type");
        EXPECT_THAT(e.errors()[1].loc, ::testing::ElementsAre("resources", "turbo"));
        EXPECT_EQ(e.errors()[1].type, "extra_forbidden");
        EXPECT_THAT(e.errors()[2].loc, ::testing::ElementsAre("colour"));
        EXPECT_EQ(e.errors()[2].type, "extra_forbidden");
    }
}

TEST(Records, HugeCursorsAndSequencesRoundTripExactly) {
    const std::string two_256 = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
    const std::string two_256_plus_1 =
        "115792089237316195423570985008687907853269984665640564039457584007913129639937";
    JobAttempt a = read<JobAttempt>(
        apply_patch(parse_json(ATTEMPT), parse_json(R"({"provider_event_cursor":)" + two_256 + "}")));
    EXPECT_EQ(a.provider_event_cursor.to_string(), two_256);
    EXPECT_NE(to_json_text(a).find("\"provider_event_cursor\":" + two_256 + ","), std::string::npos);
    EXPECT_EQ(read_text<JobAttempt>(to_json_text(a)), a);

    JobEvent e;
    e.job_id = Uuid::random_v4();
    e.kind = "provider_log";
    e.sequence = Nat::parse(two_256_plus_1);
    const std::string text = to_json_text(build(e));
    EXPECT_NE(text.find("\"sequence\":" + two_256_plus_1 + ","), std::string::npos);
    EXPECT_EQ(read_text<JobEvent>(text).sequence, e.sequence);
}

TEST(Records, CopyWithChangesKeepsEveryOtherField) {
    Job job = read<Job>(parse_json(R"({"project_id":")" + U1 + R"(","run_spec_id":")" + U2 + R"("})"));
    Job copy = job;
    copy.state = JobState::running;
    EXPECT_EQ(copy.state, JobState::running);
    copy.state = job.state;
    EXPECT_EQ(copy, job);
}

TEST(Records, ThawedMapsKeepTheirOrder) {
    RunSpec spec = read<RunSpec>(
        apply_patch(parse_json(RUN_SPEC_BASE), parse_json(R"({"parameters":{"z":1,"a":{"y":2,"b":3}}})")));
    EXPECT_EQ(write_json(spec.parameters, JsonFormat::compact_utf8()), R"({"z":1,"a":{"y":2,"b":3}})");
}

// ------------------------------------------------------------ round trips

class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    std::int64_t in(std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
    }
    bool coin() { return in(0, 1) == 1; }
    double real(double lo, double hi) {
        double v = std::uniform_real_distribution<double>(lo, hi)(rng_);
        return coin() ? v : static_cast<double>(static_cast<std::int64_t>(v));
    }
    // Free text that no redaction rule touches: no ":", "=", "@", "/", "_".
    std::string words(std::size_t lo, std::size_t hi) {
        static const std::vector<std::string> alphabet = {"a", "b", "k", "z", "Q", "0", "7", " ", "\xc3\xa9",
                                                          "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\"", "\\", "\n"};
        std::string out;
        for (std::int64_t n = in(static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)); n > 0; --n)
            out += alphabet[static_cast<std::size_t>(in(0, static_cast<std::int64_t>(alphabet.size()) - 1))];
        return out;
    }
    std::string from(const char* chars, std::size_t lo, std::size_t hi) {
        std::string out;
        const std::int64_t size = static_cast<std::int64_t>(std::strlen(chars));
        for (std::int64_t n = in(static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)); n > 0; --n)
            out += chars[in(0, size - 1)];
        return out;
    }
    std::string hex64(bool any_case) { return from(any_case ? "0123456789abcdefABCDEF" : "0123456789abcdef", 64, 64); }
    std::string name_pattern(std::size_t min_rest) {
        return from("abcxyz", 1, 1) + from("abz09_.-", min_rest, min_rest + 10);
    }
    std::string portable_path() {
        std::string out = from("aZ9", 1, 1) + from("aZ9._-", 0, 8);
        for (std::int64_t n = in(0, 3); n > 0; --n) out += "/" + from("aZ9", 1, 1) + from("aZ9._-", 0, 8);
        return out;
    }
    std::string uri() {
        switch (in(0, 2)) {
            case 0: return "file:///data/" + portable_path();
            case 1: return "s3://bucket/" + portable_path();
            default: return "pdb:" + from("0123456789abcd", 4, 4);
        }
    }
    Uuid uuid() { return Uuid::random_v4(); }
    Time time(bool aware_only) {
        std::int64_t micros = in(0, 4'000'000'000'000'000);
        if (coin()) micros -= micros % 1'000'000;
        if (!aware_only && in(0, 4) == 0) return Time(micros, std::nullopt);
        return Time(micros, coin() ? 0 : static_cast<int>(in(-12 * 60, 14 * 60)));
    }
    Json json(int depth = 0) {
        switch (depth > 2 ? in(0, 3) : in(0, 5)) {
            case 0: return Json(words(0, 6));
            case 1: return Json(in(-1'000'000, 1'000'000));
            case 2: return coin() ? Json(real(-1e6, 1e6)) : Json::integer_from_text("-340282366920938463463374607431768211456");
            case 3: return coin() ? Json(coin()) : Json();
            case 4: {
                JsonArray items;
                for (std::int64_t n = in(0, 3); n > 0; --n) items.push_back(json(depth + 1));
                return Json(std::move(items));
            }
            default: return map(depth + 1);
        }
    }
    Json map(int depth = 0) {
        JsonObject members;
        for (std::int64_t n = in(0, 4); n > 0; --n) {
            std::string key = from("abcdefgh", 1, 6);
            bool seen = false;
            for (const auto& m : members) seen = seen || m.first == key;
            if (!seen) members.emplace_back(key, json(depth));
        }
        return Json(std::move(members));
    }
    template <class T, class F>
    std::optional<T> maybe(F&& make) {
        if (coin()) return make();
        return std::nullopt;
    }
    std::vector<std::string> list(std::size_t max) {
        std::vector<std::string> out;
        for (std::int64_t n = in(0, static_cast<std::int64_t>(max)); n > 0; --n) out.push_back(words(0, 8));
        return out;
    }

private:
    std::mt19937_64 rng_;
};

InputRef make_input(Gen& g) {
    InputRef r;
    r.logical_name = g.from("abz", 1, 1) + g.from("az09_.-", 0, 20);
    r.uri = g.uri();
    r.sha256 = g.maybe<std::string>([&] { return g.hex64(true); });
    r.size_bytes = g.maybe<std::int64_t>([&] { return g.in(0, 1LL << 50); });
    r.media_type = g.maybe<std::string>([&] { return g.words(0, 20); });
    return r;
}

RunSpec make_run_spec(Gen& g) {
    RunSpec r;
    r.project_id = g.uuid();
    r.workflow_id = g.name_pattern(2);
    r.workflow_version = g.words(1, 10);
    r.mode = enum_values<ExecutionMode>()[static_cast<std::size_t>(g.in(0, 3))];
    for (std::int64_t n = g.in(0, 3); n > 0; --n) r.inputs.push_back(make_input(g));
    r.parameters = g.map();
    r.resources.cpus = g.in(1, 4096);
    r.resources.memory_gib = g.real(0.5, 65536);
    r.resources.gpus = g.in(0, 8);
    if (r.resources.gpus > 0) r.resources.gpu_type = g.maybe<std::string>([&] { return g.words(1, 12); });
    r.resources.walltime_minutes = g.in(1, 525600);
    r.resources.nodes = g.in(1, 100000);
    r.environment.mode = enum_values<EnvironmentMode>()[static_cast<std::size_t>(g.in(0, 2))];
    r.environment.modules = g.list(3);
    r.environment.container_image = g.maybe<std::string>([&] { return g.words(1, 30); });
    if (r.environment.mode == EnvironmentMode::container && !r.environment.container_image)
        r.environment.container_image = "img";
    if (r.environment.container_image)
        r.environment.container_digest = g.maybe<std::string>([&] { return g.words(0, 30); });
    r.environment.conda_environment = g.maybe<std::string>([&] { return g.words(0, 30); });
    if (g.coin()) {
        r.checkpoint_policy.mode = CheckpointMode::periodic;
        r.checkpoint_policy.interval_minutes = g.in(1, 1440);
    }
    r.random_seed = g.maybe<std::int64_t>([&] { return g.in(0, 9223372036854775807); });
    r.created_at = g.time(true);
    return r;
}

WorkflowDefinition make_workflow(Gen& g) {
    WorkflowDefinition w;
    w.id = g.name_pattern(2);
    w.version = g.words(1, 10);
    w.name = g.words(1, 40);
    w.description = g.words(1, 200);
    w.readiness = enum_values<WorkflowReadiness>()[static_cast<std::size_t>(g.in(0, 3))];
    if (w.is_runnable()) w.entrypoint = "scripts/" + g.portable_path() + ".py";
    w.required_engines = g.list(3);
    for (auto& s : g.list(3)) w.checkpoint_engines.insert(s);
    w.supported_modes = {ExecutionMode::real};
    if (g.coin()) w.supported_modes.insert(ExecutionMode::demo);
    w.input_schema = g.map();
    w.parameter_schema = g.map();
    w.limitations = g.list(2);
    return w;
}

ComputeProfile make_profile(Gen& g) {
    ComputeProfile p;
    p.name = g.words(1, 40);
    p.backend_type = enum_values<ComputeBackendType>()[static_cast<std::size_t>(g.in(0, 11))];
    p.config = g.map();
    for (std::int64_t n = g.in(0, 2); n > 0; --n) {
        CredentialRef c;
        c.provider = enum_values<CredentialProvider>()[static_cast<std::size_t>(g.in(0, 4))];
        c.reference = g.coin() ? "ssh-agent:" + g.from("abc09.", 1, 10) : g.from("aZ9", 1, 1) + g.from("aZ9._-", 0, 20);
        c.label = g.words(1, 30);
        p.credential_refs.push_back(c);
    }
    p.cost_guardrail.currency = g.from("ABCXYZ", 3, 3);
    p.cost_guardrail.confirmation_threshold = g.real(0, 1000);
    if (g.coin()) p.cost_guardrail.hard_limit = p.cost_guardrail.confirmation_threshold + g.real(1, 100);
    p.cost_guardrail.allow_spot = g.coin();
    p.enabled = g.coin();
    return p;
}

CapabilitySnapshot make_snapshot(Gen& g) {
    CapabilitySnapshot s;
    s.profile_id = g.uuid();
    s.observed_at = g.time(true);
    s.operating_system = g.maybe<std::string>([&] { return g.words(0, 20); });
    s.queues = g.list(3);
    s.accelerators = g.list(2);
    JsonObject engines;
    for (const auto& name : {"gmx", "openmm", "python"})
        if (g.coin()) engines.emplace_back(name, Json(g.words(0, 10)));
    s.engines = Json(std::move(engines));
    for (auto& f : g.list(3)) s.features.insert(f);
    s.warnings = g.list(2);
    return s;
}

MoleculeDocument make_molecule(Gen& g) {
    MoleculeDocument m;
    m.project_id = g.uuid();
    m.revision = g.in(1, 5);
    if (m.revision > 1) m.parent_revision_id = g.uuid();
    m.name = g.words(1, 30);
    m.source_kind = enum_values<MoleculeSourceKind>()[static_cast<std::size_t>(g.in(0, 5))];
    m.canonical_smiles = g.from("CNOc1()=#", 1, 40);
    m.isomeric_smiles = g.from("CNOc1()=#@[]/", 1, 40);
    m.molblock = g.words(1, 200);
    if (g.coin()) {
        m.conformer_molblock = g.words(0, 200);
        m.conformer_seed = g.maybe<std::int64_t>([&] { return g.in(0, 2147483647); });
    }
    m.inchikey = g.maybe<std::string>([&] { return g.from("ABCDEF-", 27, 27); });
    m.formal_charge = g.in(-5, 5);
    m.atom_count = g.in(1, 1000);
    m.heavy_atom_count = g.in(0, m.atom_count);
    m.descriptors = MoleculeDescriptors{g.from("CHNO123", 1, 20), g.real(1, 1e6), g.real(1, 1e6), g.real(-20, 20),
                                        g.in(0, 100), g.in(0, 100), g.in(0, 100), g.real(0, 1e6), g.real(0, 1)};
    m.structure_sha256 = g.hex64(false);
    m.warnings = g.list(2);
    m.created_at = g.time(true);
    return m;
}

JobAttempt make_attempt(Gen& g) {
    JobAttempt a;
    a.job_id = g.uuid();
    a.attempt_number = g.in(1, 1000);
    a.profile_id = g.uuid();
    a.backend_type = enum_values<ComputeBackendType>()[static_cast<std::size_t>(g.in(0, 11))];
    a.idempotency_key = "job:" + a.job_id.str() + ":attempt:" + std::to_string(a.attempt_number);
    if (g.coin()) {
        a.parent_attempt_id = g.uuid();
        if (g.coin()) {
            a.checkpoint_artifact_id = g.uuid();
            a.checkpoint_sha256 = g.hex64(true);
        }
    }
    a.staged_job_id = g.maybe<Uuid>([&] { return g.uuid(); });
    a.provider_job_id = g.maybe<std::string>([&] { return g.words(0, 40); });
    a.provider_state = g.maybe<std::string>([&] { return g.words(0, 10); });
    a.provider_metadata = g.map();
    a.provider_event_cursor = g.coin() ? Nat(static_cast<std::uint64_t>(g.in(0, 1LL << 62)))
                                       : Nat::parse("340282366920938463463374607431768211456") +
                                             Nat(static_cast<std::uint64_t>(g.in(0, 1000)));
    a.submitted_at = g.maybe<Time>([&] { return g.time(true); });
    a.created_at = g.time(false);
    return a;
}

JobEvent make_event(Gen& g) {
    JobEvent e;
    e.job_id = g.uuid();
    e.attempt_id = g.maybe<Uuid>([&] { return g.uuid(); });
    e.sequence = Nat(static_cast<std::uint64_t>(g.in(1, 1LL << 40)));
    e.kind = g.coin() ? "state" : "provider_" + g.from("abc_", 1, 10);
    e.state = g.maybe<JobState>([&] { return enum_values<JobState>()[static_cast<std::size_t>(g.in(0, 10))]; });
    e.message = g.words(0, 200) + (g.coin() ? " password=hunter2" : "");
    e.provider_payload = g.map();
    e.created_at = g.time(false);
    return e;
}

Artifact make_artifact(Gen& g) {
    Artifact a;
    a.job_id = g.uuid();
    a.attempt_id = g.uuid();
    a.logical_name = g.portable_path();
    a.artifact_type = g.words(1, 20);
    a.media_type = g.maybe<std::string>([&] { return g.words(0, 20); });
    a.size_bytes = g.in(0, 1LL << 40);
    a.sha256 = g.hex64(true);
    a.local_uri = g.maybe<std::string>([&] { return g.uri(); });
    if (!a.local_uri || g.coin()) a.remote_uri = g.uri();
    a.sync_state = enum_values<ArtifactSyncState>()[static_cast<std::size_t>(g.in(0, 4))];
    return a;
}

int one_pass_reads = 0;

template <Record R>
void expect_round_trip(R value) {
    const R built = build(std::move(value));
    const std::string first = to_json_text(built);
    const R back = read_text<R>(first);
    const std::string second = to_json_text(back);
    ASSERT_EQ(first, second);
    EXPECT_EQ(to_json_text(read_text<R>(second)), second);
    // Read in one pass, a written text gives the same record (or nothing,
    // when an escaped string sends it to the whole read).
    if constexpr (detail::has_written_form_check<R>()) {
        const std::optional<R> once = read_written<R>(first);
        if (once) {
            EXPECT_EQ(*once, back);
            ++one_pass_reads;
        }
    }
}

TEST(Records, SeededRandomRecordsRoundTripByteForByte) {
    Gen g(31337);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        expect_round_trip(make_run_spec(g));
        expect_round_trip(make_workflow(g));
        expect_round_trip(make_profile(g));
        expect_round_trip(make_snapshot(g));
        expect_round_trip(make_molecule(g));
        expect_round_trip(make_attempt(g));
        expect_round_trip(make_event(g));
        expect_round_trip(make_artifact(g));
        Project p;
        p.name = g.words(1, 50);
        p.description = g.words(0, 300);
        p.created_at = g.time(false);
        expect_round_trip(p);
        Job j;
        j.project_id = g.uuid();
        j.run_spec_id = g.uuid();
        j.target_profile_id = g.maybe<Uuid>([&] { return g.uuid(); });
        j.state = enum_values<JobState>()[static_cast<std::size_t>(g.in(0, 10))];
        j.updated_at = g.time(false);
        expect_round_trip(j);
    }
    EXPECT_GT(one_pass_reads, 300);
}

}  // namespace
}  // namespace quvela::domain
