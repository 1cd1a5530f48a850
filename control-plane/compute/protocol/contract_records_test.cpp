/*
 * Pins the rules of the contract records by reading small JSON texts and comparing the outcome
 * with "ok" or a piece of the expected failure. Limits that depend on how a record came about are
 * tested twice, once through domain::build and once by reading text. The later tests cover the
 * identity of a staged job, where the ids computed here must equal those from Python's uuid
 * module, so a Python interpreter has to be available, and the lower limit of the event cursor.
 */
#include <boost/multiprecision/cpp_int.hpp>
#include <gtest/gtest.h>

#include <functional>

#include "compute/protocol/contract_records.hpp"
#include "compute/protocol/identity.hpp"
#include "support/python.hpp"
#include "support/read_outcome.hpp"

namespace quvela::compute {
namespace {

using testing::read_outcome;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One row of a table: a JSON text and what reading it must give. An empty `expected` stands for a
// failure of whatever wording, because an empty fragment is found in every text.
struct Case {
    std::string json;
    std::string expected;  // "ok" or a fragment of the failure
};

// Reads each text as an R and compares the outcome. The failure branch tests `got != "ok"`
// separately, since a row with an empty fragment would otherwise also accept a successful read.
// EXPECT macros let the remaining rows run after a mismatch, and the JSON is printed to tell which
// row failed.
template <class R>
void check_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string got = read_outcome<R>(c.json);
        if (c.expected == "ok")
            EXPECT_EQ(got, "ok") << c.json;
        else
            EXPECT_TRUE(got != "ok" && has(got, c.expected)) << c.json << "\n  got: " << got;
    }
}

TEST(ContractRecords, ValidationIssueAndReport) {
    // A code needs a lower-case letter and then 2 to 127 more characters, so "ab" is one too short
    // and "Profile.x" fails on its capital. The field of 513 characters is one over its limit, and
    // an unknown key is refused rather than ignored.
    check_table<ValidationIssue>({
        {R"({"severity":"error","code":"profile.disabled","message":"m"})", "ok"},
        {R"({"severity":"info","code":"ssh.profile_config","message":"m","field":"config.host"})", "ok"},
        {R"({"severity":"fatal","code":"abc","message":"m"})", "Input should be 'error', 'warning' or 'info'"},
        {R"({"severity":"error","code":"ab","message":"m"})", ""},
        {R"({"severity":"error","code":"Profile.x","message":"m"})", ""},
        {R"({"severity":"error","code":"abc","message":""})", ""},
        {R"({"severity":"error","code":"abc","message":"m","field":")" + std::string(513, 'f') + "\"}", ""},
        {R"({"severity":"error","code":"abc","message":"m","extra":1})", ""},
    });
    // Builds the issue directly in memory, so only the severity differs between the report cases.
    auto issue = [](IssueSeverity s) { ValidationIssue i; i.severity = s; i.code = "abc"; i.message = "m"; return i; };
    // An empty report is ok, and a single error decides the result even between milder issues.
    struct ReportCase {
        std::vector<IssueSeverity> severities;
        bool ok;
    } reports[] = {
        {{}, true},
        {{IssueSeverity::warning, IssueSeverity::info}, true},
        {{IssueSeverity::warning, IssueSeverity::error, IssueSeverity::info}, false},
    };
    for (const auto& r : reports) {
        ValidationReport report;
        for (auto s : r.severities) report.issues.push_back(issue(s));
        EXPECT_EQ(report.ok(), r.ok);
        // ok() is computed from the issues, so it must not turn up as a stored key that could
        // disagree with them.
        EXPECT_FALSE(domain::to_json(report).contains("ok"));
    }
}

TEST(ContractRecords, EstimateChecksInOrder) {
    // Equal bounds pass, as only a minimum above the maximum is refused. A cost_max of 0 still
    // needs a currency because the check asks whether the value is present, not whether it is
    // positive. The row with runtime 2 over 1 and a cost without currency breaks the first and
    // third checks and reports the first.
    check_table<Estimate>({
        {R"({})", "ok"},
        {R"({"runtime_seconds_min":10,"runtime_seconds_max":10})", "ok"},
        {R"({"cost_min":1.5,"currency":"EUR"})", "ok"},
        {R"({"runtime_seconds_min":11,"runtime_seconds_max":10})", "runtime minimum cannot exceed maximum"},
        {R"({"cost_min":2,"cost_max":1,"currency":"USD"})", "cost minimum cannot exceed maximum"},
        {R"({"cost_min":1.5})", "cost estimates require a currency"},
        {R"({"cost_max":0})", "cost estimates require a currency"},
        // The first failing record check wins.
        {R"({"runtime_seconds_min":2,"runtime_seconds_max":1,"cost_min":1})", "runtime minimum cannot exceed maximum"},
        {R"({"runtime_seconds_min":-1})", ""},
        {R"({"cost_min":-0.5,"currency":"USD"})", ""},
        {R"({"currency":"usd"})", ""},
        {R"({"confidence":"certain"})", "Input should be 'unknown', 'low', 'medium' or 'high'"},
    });
    // Absent optionals are written as null instead of being left out, and the keys follow the
    // order of the schema. Reordering the schema's fields would therefore change this text.
    Estimate defaults;
    EXPECT_EQ(domain::to_json_text(defaults),
              R"({"runtime_seconds_min":null,"runtime_seconds_max":null,"cost_min":null,"cost_max":null,)"
              R"("currency":null,"confidence":"unknown","assumptions":[]})");
}

TEST(ContractRecords, CommandSpecRules) {
    // The first row uses the delimiter j because its text contains a parenthesis followed by a
    // quote, which would end a plain raw string early. Line breaks and shell syntax are valid in
    // arguments, since no shell parses them. Arguments are counted from 0, so the second one is
    // reported as "command argument 1". MY_SECRET_FILE and max_tokens are refused for their names,
    // whatever their values are, while KUBECONFIG passes.
    check_table<CommandSpec>({
        {R"j({"executable":"python3","arguments":["a\nb","$(rm -rf /)"]})j", "ok"},
        {R"({"executable":"python3","environment":{"PYTHONPATH":"x","Ünïcode_1":"ok","KUBECONFIG":"/k"}})", "ok"},
        {R"({"executable":"python3","environment":{"_X٣":"y"}})", "ok"},
        {R"({"executable":""})", ""},
        {R"({"executable":"py\u200bthon"})", "command executable contains unsupported control character U+200B"},
        {R"({"executable":"x","arguments":["ok","bad\u2028"]})", "command argument 1 contains unsupported control character U+2028"},
        {R"({"executable":"x","environment":{"1ABC":"v"}})", "invalid environment variable name: '1ABC'"},
        {R"({"executable":"x","environment":{"٣X":"v"}})", "invalid environment variable name: '٣X'"},
        {R"({"executable":"x","environment":{"A-B":"v"}})", "invalid environment variable name: 'A-B'"},
        {R"({"executable":"x","environment":{"":"v"}})", "invalid environment variable name: ''"},
        {R"({"executable":"x","environment":{"A":"v\u0000"}})", "environment value A contains unsupported control character U+0000"},
        {R"({"executable":"x","environment":{"A":1}})", "environment value A is missing or invalid"},
        {R"({"executable":"x","environment":{"MY_SECRET_FILE":"v"}})",
         "credential-like environment field is forbidden: environment.MY_SECRET_FILE"},
        {R"({"executable":"x","environment":{"max_tokens":"5"}})",
         "credential-like environment field is forbidden: environment.max_tokens"},
    });
}

TEST(ContractRecords, ArtifactSelectionRules) {
    // Writes a selection as JSON: names(3, false) gives {"logical_names":["f0","f1","f2"]}.
    auto names = [](int count, bool duplicate) {
        std::string out = R"({"logical_names":[)";
        for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::string("\"f") + std::to_string(duplicate ? 0 : i) + "\"";
        return out + "]}";
    };
    // 10000 names are the most allowed. One more, or a repeated name, gives the same message, as
    // one condition covers both. An empty list passes the field check and is caught only by the
    // record check, which also sees include_all.
    check_table<ArtifactSelection>({
        {R"({"logical_names":["outputs/report.html","result-manifest.json"]})", "ok"},
        {R"({"include_all":true})", "ok"},
        {names(10000, false), "ok"},
        {names(10001, false), "artifact selection names must be unique and bounded"},
        {R"({"logical_names":["a","a"]})", "artifact selection names must be unique and bounded"},
        {R"({"logical_names":["../etc/passwd"]})", "artifact selection name must be a normalized portable relative path"},
        {R"({"logical_names":[]})", "artifact selection is empty"},
        {R"({"logical_names":["a"],"include_all":true})", "artifact selection cannot combine include_all with names"},
    });
}

TEST(ContractRecords, BoundedMessagesAreRedactedAfterTheBound) {
    // A fragment without braces, so that the status and the event below can both embed it.
    const std::string secret = R"("message":"login password=hunter2")";
    BackendStatus status = domain::read_text<BackendStatus>(
        R"({"provider_job_id":"j","state":"running","provider_state":"R",)" + secret + "}");
    EXPECT_EQ(status.message, "login password=[REDACTED]");
    // The bound holds for messages made here; a stored message that redaction
    // lengthened past it still reads back.
    BackendStatus status_of_bound;
    // `state` keeps its default here: required fields must be present in JSON, but a record built
    // in code always has a value.
    status_of_bound.provider_job_id = "j";
    status_of_bound.provider_state = "R";
    // " token=abc" has 10 characters, so the message is exactly 4000 long and passes. Redaction
    // puts 10 characters in place of 3, giving 4007, which is accepted because the length is
    // checked first.
    status_of_bound.message = std::string(3990, 'x') + " token=abc";
    EXPECT_EQ(domain::build(status_of_bound).message, std::string(3990, 'x') + " token=[REDACTED]");
    // One character over the limit, with nothing to redact, so the length alone causes the
    // failure.
    status_of_bound.message = std::string(4001, 'x');
    EXPECT_THROW(domain::build(status_of_bound), ValidationError);
    // The same length is accepted when read from text, because the limit is marked
    // max_length_when_built_only.
    EXPECT_EQ(read_outcome<BackendStatus>(R"({"provider_job_id":"j","state":"running","provider_state":"R","message":")" +
                                     std::string(4001, 'x') + "\"}"),
              "ok");
    BackendEvent event = domain::read_text<BackendEvent>(
        R"({"sequence":1,"provider_job_id":"j","kind":"stdout",)" + secret + "}");
    EXPECT_EQ(event.message, "login password=[REDACTED]");
    // Sequences start at 1. The message lists the kinds by their JSON names, "stdout" and not
    // stdout_text.
    check_table<BackendEvent>({
        {R"({"sequence":0,"provider_job_id":"j","kind":"state"})", ""},
        {R"({"sequence":1,"provider_job_id":"j","kind":"stdin"})",
         "Input should be 'state', 'stdout', 'stderr', 'warning' or 'system'"},
    });
    BackendEvent event_of_bound;
    event_of_bound.provider_job_id = "j";
    event_of_bound.kind = BackendEventKind::stderr_text;
    // Events have a limit of their own, 10000 characters against 4000 for a status.
    event_of_bound.message = std::string(10000, 'x');
    EXPECT_NO_THROW(domain::build(event_of_bound));
    event_of_bound.message = std::string(10001, 'x');
    EXPECT_THROW(domain::build(event_of_bound), ValidationError);
    // Sequences of no fixed width survive exactly.
    const boost::multiprecision::cpp_int two_256_plus_1 = (boost::multiprecision::cpp_int(1) << 256) + 1;
    // The added 1 is what shows a loss: a double would round 2^256 + 1 to 2^256, and a 64-bit
    // integer could not hold it.
    const std::string big = two_256_plus_1.str();
    BackendEvent huge = domain::read_text<BackendEvent>(R"({"sequence":)" + big +
                                                       R"(,"provider_job_id":"j","kind":"state","state":"succeeded"})");
    EXPECT_EQ(huge.sequence, Nat(two_256_plus_1));
    const std::string written = domain::to_json_text(huge);
    // The value must be a bare JSON number, not a quoted string; the comma in the fragment makes
    // sure no further digits follow.
    EXPECT_TRUE(has(written, "\"sequence\":" + big + ",")) << written;
    const BackendEvent again = domain::read_text<BackendEvent>(written);
    EXPECT_EQ(again, huge);
    // Comparing the text as well shows that writing is stable over a round trip, beyond the
    // equality of the records.
    EXPECT_EQ(domain::to_json_text(again), written);
}

TEST(ContractRecords, SubmissionMetadataIsRedactedAndBundleDigestChecked) {
    Submission submission = domain::read_text<Submission>(
        R"({"staged_job_id":"6f1c1f4e-8d4b-4a59-9b3a-0c7c2d3e4f50","provider_job_id":"123",)"
        R"("metadata":{"remote_root":"/scratch/x","api_token":"abc","note":"Authorization: Bearer xyz"}})");
    // A key such as api_token has its whole value replaced, while in the free text of `note` only
    // the part after "Bearer" is. The plain path stays, as a backend may need it after a restart.
    EXPECT_EQ(write_json(submission.metadata, JsonFormat::compact_utf8()),
              R"({"remote_root":"/scratch/x","api_token":"[REDACTED]","note":"Authorization: Bearer [REDACTED]"})");
    check_table<Submission>({
        {R"({"staged_job_id":"6f1c1f4e-8d4b-4a59-9b3a-0c7c2d3e4f50","provider_job_id":""})", ""},
    });
    const std::string command = R"("command":{"executable":"python3","arguments":["workflow/entrypoint.py"]})";
    // Ends in a comma so that each case can append its own digest and then the command.
    const std::string head = R"({"run_spec_id":"6f1c1f4e-8d4b-4a59-9b3a-0c7c2d3e4f50","root":"/b","manifest_path":"/b/manifest.json",)";
    // The digest needs exactly 64 hexadecimal digits in either case: 63 are too few, and 'g' is
    // not one.
    check_table<JobBundle>({
        {head + R"("manifest_sha256":")" + std::string(64, 'A') + "\"," + command + "}", "ok"},
        {head + R"("manifest_sha256":")" + std::string(63, 'a') + "\"," + command + "}", ""},
        {head + R"("manifest_sha256":")" + std::string(64, 'g') + "\"," + command + "}", ""},
    });
    // Only the key varies, to try its limits: 16 and 255 characters pass, 5 and 256 do not.
    auto staged = [&](const std::string& key) {
        return R"({"bundle_id":"6f1c1f4e-8d4b-4a59-9b3a-0c7c2d3e4f50","run_spec_id":"6f1c1f4e-8d4b-4a59-9b3a-0c7c2d3e4f50",)"
               R"("idempotency_key":")" + key + R"(","staged_root":"/s",)" + command + R"(,"resources":{}})";
    };
    check_table<StagedJob>({
        {staged(std::string(16, 'k')), "ok"},
        {staged(std::string(255, 'k')), "ok"},
        {staged("short"), ""},
        {staged(std::string(256, 'k')), ""},
    });
    const std::string status = R"("status":{"provider_job_id":"j","state":"succeeded","provider_state":"COMPLETED"})";
    // `accepted` and `confirmed` are independent, so a cancellation may be confirmed without
    // having been accepted. Both must be given, and the number 1 is not taken for true.
    check_table<CancelResult>({
        {R"({"accepted":false,"confirmed":true,)" + status + "}", "ok"},
        {R"({"accepted":true,)" + status + "}", ""},
        {R"({"accepted":true,"confirmed":false})", ""},
        {R"({"accepted":1,"confirmed":true,)" + status + "}", ""},
    });
    // `removed` has a default in C++ but is required in JSON, whereas every SyncResult field may
    // be left out.
    check_table<CleanupResult>({{R"({"removed":false})", "ok"}, {R"({})", ""}});
    check_table<SyncResult>({{R"({})", "ok"}, {R"({"bytes_transferred":-1})", ""}});
}

TEST(StageIdentity, EveryBackendTypeMatchesPythonUuid5) {
    StageIdentityParts parts;
    parts.profile_id = *Uuid::parse("0b3f1d8e-1c2a-4e5b-9a7c-6d5e4f3a2b1c");
    parts.execution_id = *Uuid::parse("c7a4e1b2-3d4f-4a5b-8c6d-7e8f9a0b1c2d");
    // Upper case on purpose, 6 + 58 = 64 digits, to show which backends change the case of the
    // digest.
    parts.manifest_sha256 = "ABCDEF" + std::string(58, '0');
    parts.run_spec_id = *Uuid::parse("9e8d7c6b-5a49-4837-a625-140312f0e1d2");
    // `M` is the digest as given and `m` its lower-case form; only the local row expects `m`.
    const std::string P = parts.profile_id.str(), E = parts.execution_id.str(), R = parts.run_spec_id.str();
    const std::string M = parts.manifest_sha256, m = "abcdef" + std::string(58, '0');

    // `source` is the text a stage id is derived from, empty where there is none, and `key` is the
    // idempotency key. The local row leaves out the profile, and the slurm key adds the run spec.
    // Only local, ssh and custom have the digest in the key; for the other types a changed
    // manifest leaves the key as it was.
    struct Row {
        ComputeBackendType type;
        std::string source, key;
    } rows[] = {
        {ComputeBackendType::local, "quvela-local-stage:" + E + ":" + m, "local:" + E + ":" + m},
        {ComputeBackendType::ssh, "quvela-ssh-stage:" + P + ":" + E + ":" + M, "ssh:" + P + ":" + E + ":" + M},
        {ComputeBackendType::custom, "quvela-custom-stage:" + P + ":" + E + ":" + M, "custom:" + P + ":" + E + ":" + M},
        {ComputeBackendType::slurm, "", "slurm:" + P + ":" + R + ":" + E},
        {ComputeBackendType::pbs, "quvela-pbs-stage:" + P + ":" + E + ":" + M, "pbs:" + P + ":" + E},
        {ComputeBackendType::lsf, "quvela-lsf-stage:" + P + ":" + E + ":" + M, "lsf:" + P + ":" + E},
        {ComputeBackendType::sge, "quvela-sge-stage:" + P + ":" + E + ":" + M, "sge:" + P + ":" + E},
        {ComputeBackendType::htcondor, "quvela-htcondor-stage:" + P + ":" + E + ":" + M, "htcondor:" + P + ":" + E},
        {ComputeBackendType::aws_batch, "quvela-aws_batch-stage:" + P + ":" + E + ":" + M, "aws_batch:" + P + ":" + E},
        {ComputeBackendType::gcp_batch, "quvela-gcp_batch-stage:" + P + ":" + E + ":" + M, "gcp_batch:" + P + ":" + E},
        {ComputeBackendType::azure_batch, "quvela-azure_batch-stage:" + P + ":" + E + ":" + M, "azure_batch:" + P + ":" + E},
        {ComputeBackendType::kubernetes, "quvela-kubernetes-stage:" + P + ":" + E + ":" + M, "kubernetes:" + P + ":" + E},
    };
    std::string sources;
    for (const auto& row : rows) {
        EXPECT_EQ(stage_id_source(row.type, parts).value_or(""), row.source) << domain::to_text(row.type);
        EXPECT_EQ(idempotency_key(row.type, parts), row.key);
        // 16 is the shortest idempotency key a StagedJob accepts.
        EXPECT_GE(row.key.size(), 16u);
        // Each source ends in a line break because the script below reads one per line and prints
        // one id for each.
        if (!row.source.empty()) sources += row.source + "\n";
    }
    // Python's uuid5 of the same texts, one per line.
    const std::string python = testing::python_output(
        "import sys, uuid\n"
        "for line in sys.stdin.read().splitlines(): print(uuid.uuid5(uuid.NAMESPACE_URL, line))",
        sources);
    // Skips the same row as `sources` and keeps the order, so one comparison covers the eleven
    // derived ids with a single Python run.
    std::string ours;
    for (const auto& row : rows)
        if (!row.source.empty()) ours += stage_id(row.type, parts).str() + "\n";
    EXPECT_EQ(ours, python);

    // Slurm draws a new stage id every time.
    EXPECT_NE(stage_id(ComputeBackendType::slurm, parts), stage_id(ComputeBackendType::slurm, parts));
    // Version 4 marks a random UUID; ids made by uuid5 carry version 5.
    EXPECT_EQ(stage_id(ComputeBackendType::slurm, parts).version(), 4);

    // The root depends on the type as well as the id: Kubernetes has its own prefix, gcp_batch
    // uses a "managed-batch" one, and slurm has no logical root.
    const Uuid s = stage_id(ComputeBackendType::kubernetes, parts);
    EXPECT_EQ(logical_staged_root(ComputeBackendType::kubernetes, s), "/kubernetes/" + s.str());
    EXPECT_EQ(logical_staged_root(ComputeBackendType::gcp_batch, s), "/managed-batch/" + s.str());
    EXPECT_EQ(logical_staged_root(ComputeBackendType::slurm, s), std::nullopt);
}

// The bundle's id stands in until an attempt id is set. As the execution id is part of every key
// in the table above, two attempts at one bundle get different keys.
TEST(StageIdentity, ExecutionIsTheAttemptWhenTheBundleHasOne) {
    JobBundle bundle;
    bundle.id = Uuid::random_v4();
    const Uuid profile = Uuid::random_v4();
    EXPECT_EQ(stage_identity_parts(bundle, profile).execution_id, bundle.id);
    bundle.attempt_id = Uuid::random_v4();
    EXPECT_EQ(stage_identity_parts(bundle, profile).execution_id, *bundle.attempt_id);
    EXPECT_EQ(stage_identity_parts(bundle, profile).profile_id, profile);
}

TEST(EventCursor, NegativeIsRefused) {
    // Zero is valid and lies below the first sequence, 1, so it means that nothing was recorded
    // yet.
    EXPECT_EQ(require_event_cursor(0), Nat(0));
    const boost::multiprecision::cpp_int big = boost::multiprecision::cpp_int(1) << 256;
    EXPECT_EQ(require_event_cursor(big), Nat(big));
    try {
        require_event_cursor(-1);
        // Reached only if nothing was thrown. The catch is written out because the message is
        // compared too, which EXPECT_THROW alone would not do.
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "event cursor cannot be negative");
    }
}

}  // namespace
}  // namespace quvela::compute
