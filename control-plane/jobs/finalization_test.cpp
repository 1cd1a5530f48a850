/*
 * Runs finished jobs through the orchestrator against a scripted provider, then checks
 * validate_result_manifest and guess_media_type directly. The job tests start from a Result whose
 * files and manifest agree, change one side, publish both, emit the provider's success and wait
 * for the job to end. Publishing comes before the success event, because that event starts the
 * finalization that reads the files. Outcomes are read back from the store as job state, state
 * messages, recorded artifacts and their digests. The manifest tables need no orchestrator: they
 * change a well-formed manifest and compare the error text.
 */
#include "core/file_uri.hpp"
#include "jobs/finalization.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/fs_guards.hpp"
#include "jobs/html_safety.hpp"
#include "jobs/checkpoint_lineage.hpp"
#include "jobs/media_types.hpp"
#include "support/jobs/orchestration.hpp"
#include "support/workflows/bundle_run.hpp"
#include "core/text.hpp"

namespace quvela::jobs {
namespace {

using namespace quvela::jobs::testing;
using ::testing::ElementsAre;

// The document is parsed on the first call and kept in a function-local static, so the reference
// stays valid for the rest of the process and initialisation does not depend on the order of the
// globals below.
const Json& provenance_fixture() {
    static const Json parsed =
        parse_json(workflows::testing::slurp(std::string(QUVELA_SOURCE_DIR) + "/tests/data/provenance_cases.json"));
    return parsed;
}

domain::RunSpec real_run() { return domain::read<domain::RunSpec>(provenance_fixture().at("run_spec")); }

// SHA-256 as lower-case hex. EVP_Digest sets size to the number of bytes written, 32 for this
// algorithm, so the result has 64 characters although the buffer has room for the longest digest
// OpenSSL supports.
std::string digest_of(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The provenance record the entry script would write for this run.
Json provenance_for(const domain::RunSpec& spec) {
    // The digest covers the typed spec serialised again in canonical form, not the text found in
    // the fixture. Whitespace or member order in the fixture therefore cannot affect it, while a
    // change to the spec does.
    const Json run_spec = domain::to_json(spec);
    const Json record = provenance_fixture().at("provenance");
    const std::string digest = digest_of(write_json(run_spec, JsonFormat::canonical_utf8()));
    // Just the spec digest is replaced, through two nested with() calls that return changed
    // copies. The other provenance members stay as the fixture has them.
    return record.with("run_spec", record.at("run_spec").with("sha256", digest));
}

const std::string POLICY =
    R"(<meta http-equiv="Content-Security-Policy" content=")" + html_escape(REPORT_CSP) + R"(">)";

// Without the marker the page still carries the policy and the same body, so a rejection of that
// variant can be put down to the marker alone.
std::string safe_report(bool with_marker = true) {
    return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n" +
           (with_marker ? std::string(REPORT_SAFETY_MARKER) : std::string()) + "\n" + POLICY +
           "\n<title>t</title>\n</head>\n<body>\n<p>RMSD 1.2</p>\n</body>\n</html>\n";
}

// What the finished job leaves at the provider: its outputs and a manifest
// declaring them; cases change either before publishing.
struct Result {
    Json manifest;
    std::map<std::string, std::string> files;  // relative name to content

    // Keeps both sides in step: digest and size are computed from the same content that is stored.
    // Declaring a path twice overwrites the file but appends a second manifest entry, which is how
    // the DuplicatePaths case is built.
    void declare(const std::string& path, const std::string& content) {
        files[path] = content;
        JsonArray items = manifest.at("artifacts").as_array();
        items.push_back(Json::object({{"path", path},
                                      {"sha256", digest_of(content)},
                                      {"size_bytes", static_cast<std::int64_t>(content.size())}}));
        manifest = manifest.with("artifacts", Json(std::move(items)));
    }
    void set(const std::string& key, Json value) { manifest = manifest.with(key, std::move(value)); }
    // Changes the manifest entry and leaves the file alone, so the two disagree afterwards. The
    // index follows the order of declare() calls: in a clean result 0 is the energy file, 1 the
    // HTML report and 2 the log.
    void set_artifact(std::size_t index, const std::string& key, Json value) {
        JsonArray items = manifest.at("artifacts").as_array();
        items.at(index) = items.at(index).with(key, std::move(value));
        manifest = manifest.with("artifacts", Json(std::move(items)));
    }
};

// The empty artifacts array must be in the manifest before the first declare(), which reads it and
// appends to it. The three outputs cover a JSON file, an HTML report that has to pass the content
// check, and a log with no known media type.
Result clean_result(const domain::RunSpec& spec) {
    Result r;
    r.manifest = Json::object({{"schema_version", "1.0"},
                               {"status", "succeeded"},
                               {"execution_mode", "real"},
                               {"scientific_evidence", true},
                               {"provenance", provenance_for(spec)},
                               {"artifacts", Json::array()}});
    r.declare("outputs/energy.json", "{\"potential_kj_mol\": -41234.5}\n");
    r.declare("report/summary.html", safe_report());
    r.declare("logs/run.log", "step 1\nstep 2\n");
    return r;
}

class Finalization : public ::testing::Test {
protected:
    // Each step needs the one before: the job is created from the spec, launching it yields the
    // provider's job id, and the attempt is looked up afterwards. Tests therefore begin with a
    // launched job for which they have emitted no provider event.
    void SetUp() override {
        spec = real_run();
        job = h.validating_job(spec);
        provider_job = h.launched(job);
        attempt = h.latest_attempt(job);
    }

    // manifest_text replaces the serialised manifest byte for byte. It serves cases that a changed
    // Json member cannot express, such as text cut off in the middle of an object.
    void publish(const Result& r, std::optional<std::string> manifest_text = std::nullopt) {
        for (const auto& [name, content] : r.files) h.provider->write(provider_job, name, content);
        h.provider->write(provider_job, "result-manifest.json",
                          manifest_text ? *manifest_text : write_json(r.manifest, JsonFormat::indent2()));
    }
    // The sequence must follow the events a test has already emitted: one that first sends running
    // as event 1 passes 2 here. Returns the job as it stands when the wait ends.
    domain::Job finish(std::uint64_t sequence = 1) {
        h.provider->emit(provider_job, sequence, JobState::succeeded);
        return h.run(h.orchestrator->wait(job.id));
    }
    // Files are kept per job and per attempt, and below that under their manifest-relative paths.
    // With job J and attempt A the log ends up at J/A/logs/run.log under the artifact root.
    fs::path destination() const { return h.orchestrator->artifact_root() / job.id.str() / attempt.id.str(); }

    Harness h;
    domain::RunSpec spec;
    domain::Job job;
    std::string provider_job;
    domain::JobAttempt attempt;
};

TEST_F(Finalization, CleanRunSucceedsWithItsArtifactsRecorded) {
    const Result r = clean_result(spec);
    publish(r);
    EXPECT_EQ(finish().state, JobState::succeeded);

    // Success is the first event the provider sends here, so the job has not been seen running.
    // The third message records that catch-up step, and the move to finalizing comes after it.
    EXPECT_THAT(h.state_messages(job),
                ElementsAre("RunSpec validated; staging immutable job bundle.", "Submitted as " + provider_job + ".",
                            "Provider completed before a running observation was received.",
                            "Verifying result manifest.", "Result manifest verified; job succeeded."));
    const auto provider_state = h.events_of_kind(job, "provider_state");
    ASSERT_EQ(provider_state.size(), 1u);
    EXPECT_EQ(provider_state[0].state, JobState::succeeded);
    // Index 2 is the catch-up message checked above. The provider's success must be stored before
    // the job moves on account of it, so that a process stopped in between leaves a record to
    // resume from.
    EXPECT_LT(provider_state[0].sequence, h.events_of_kind(job, "state")[2].sequence);

    const fs::path manifest_file = destination() / "result-manifest.json";
    std::map<std::string, domain::Artifact> recorded;
    for (const auto& a : h.store->list_artifacts(job.id)) recorded[a.logical_name] = a;
    // Three declared outputs plus the manifest, which is recorded as an artifact in its own right
    // although it does not list itself.
    ASSERT_EQ(recorded.size(), 4u);
    const domain::Artifact& manifest = recorded.at("result-manifest");
    EXPECT_EQ(manifest.artifact_type, "result_manifest");
    EXPECT_EQ(manifest.media_type, "application/json");
    EXPECT_EQ(manifest.sha256, sha256_file(manifest_file));
    EXPECT_EQ(manifest.size_bytes, static_cast<std::int64_t>(fs::file_size(manifest_file)));
    EXPECT_EQ(manifest.local_uri, file_uri_of(resolve_path(manifest_file)));
    EXPECT_EQ(manifest.attempt_id, attempt.id);
    EXPECT_EQ(manifest.sync_state, domain::ArtifactSyncState::verified);

    // Logical names are the manifest path with "output/" in front, so outputs/energy.json becomes
    // output/outputs/energy.json. The log expects an absent media type, not a generic fallback.
    const std::map<std::string, std::optional<std::string>> media = {
        {"output/outputs/energy.json", "application/json"},
        {"output/report/summary.html", "text/html"},
        {"output/logs/run.log", std::nullopt}};
    for (const auto& [name, type] : media) {
        SCOPED_TRACE(name);
        const domain::Artifact& a = recorded.at(name);
        const std::string path = name.substr(std::string("output/").size());
        EXPECT_EQ(a.artifact_type, "workflow_output");
        EXPECT_EQ(a.media_type, type);
        EXPECT_EQ(a.sha256, digest_of(r.files.at(path)));
        EXPECT_EQ(a.size_bytes, static_cast<std::int64_t>(r.files.at(path).size()));
        EXPECT_EQ(workflows::testing::slurp(destination() / path), r.files.at(path));
        EXPECT_EQ(a.local_uri, file_uri_of(resolve_path(destination() / path)));
    }
}

TEST_F(Finalization, EmptyArtifactListSucceedsWithTheManifestAlone) {
    Result r = clean_result(spec);
    r.set("artifacts", Json::array());
    // The files are dropped along with their declarations, so the manifest is the one thing left
    // to fetch.
    r.files.clear();
    publish(r);
    h.provider->emit(provider_job, 1, JobState::running);
    EXPECT_EQ(finish(2).state, JobState::succeeded);
    const auto artifacts = h.store->list_artifacts(job.id);
    ASSERT_EQ(artifacts.size(), 1u);
    EXPECT_EQ(artifacts[0].logical_name, "result-manifest");
    // From running only the move to finalizing is needed.
    const auto messages = h.state_messages(job);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Provider completed before a running observation was received."),
              0);
}

TEST_F(Finalization, FilesFoundVerifiedInPlaceCountAsDelivered) {
    // A finalisation cut short after its fetches, repeated: the backend
    // finds every file already here and reports it skipped.
    const Result r = clean_result(spec);
    publish(r);
    // Skipped files must count towards the transferred list just as copied ones do; otherwise the
    // comparison with the manifest would fail and a repeated finalization could not complete.
    h.backend->report_skipped = true;
    h.provider->emit(provider_job, 1, JobState::running);
    EXPECT_EQ(finish(2).state, JobState::succeeded) << h.state_messages(job).back();
    EXPECT_EQ(h.store->list_artifacts(job.id).size(), r.files.size() + 1);
}

// One way for finalization to fail. change may alter the outputs or script the backend, and
// message is the whole text of the job's last state event. The table expects two forms: a failed
// check is quoted after a colon, while other exceptions appear as a bare type name in parentheses.
struct FailingCase {
    const char* name;
    std::function<void(Result&, ScriptedBackend&)> change;
    std::string message;
    std::optional<std::string> manifest_text = std::nullopt;
};

class FinalizationFailure : public Finalization, public ::testing::WithParamInterface<FailingCase> {};

// The change is applied before publishing, so the provider holds the altered result when success
// arrives. A failed check must leave no artifact recorded, not even the manifest or outputs that
// were themselves in order, and the job's monitor must be gone.
TEST_P(FinalizationFailure, FailsTheJobWithItsText) {
    Result r = clean_result(spec);
    GetParam().change(r, *h.backend);
    publish(r, GetParam().manifest_text);
    const domain::Job after = finish();
    EXPECT_EQ(after.state, JobState::failed);
    const auto last = h.events_of_kind(job, "state").back();
    EXPECT_EQ(last.message, GetParam().message);
    EXPECT_EQ(last.attempt_id, attempt.id);
    EXPECT_EQ(last.state, JobState::failed);
    EXPECT_TRUE(h.store->list_artifacts(job.id).empty());
    EXPECT_FALSE(h.orchestrator->has_monitor(job.id));
}

const FailingCase FAILING_CASES[] = {
    {"BadMode", [](Result& r, ScriptedBackend&) { r.set("execution_mode", "demo"); },
     "Finalization failed: result manifest execution mode does not match RunSpec"},
    {"EvidenceAsNumber", [](Result& r, ScriptedBackend&) { r.set("scientific_evidence", 1); },
     "Finalization failed: result manifest scientific-evidence label does not match execution mode"},
    {"ProvenanceMismatch",
     [](Result& r, ScriptedBackend&) {
         // The replacement is 64 hex digits and so has the form of a digest. The case fails
         // because it does not match the spec, not because it is malformed.
         const Json p = r.manifest.at("provenance");
         r.set("provenance", p.with("run_spec", p.at("run_spec").with("sha256", std::string(64, 'a'))));
     },
     "Finalization failed: result provenance is invalid (ProvenanceValidationError)"},
    {"ProvenanceMissing",
     [](Result& r, ScriptedBackend&) {
         // The object is rebuilt without the member, because setting it to null would test a
         // present but empty provenance instead of a missing one.
         JsonObject kept;
         for (const auto& m : r.manifest.as_object())
             if (m.first != "provenance") kept.push_back(m);
         r.manifest = Json(std::move(kept));
     },
     "Finalization failed: result provenance is invalid (ProvenanceValidationError)"},
    {"SizeMismatch",
     [](Result& r, ScriptedBackend&) { r.set_artifact(0, "size_bytes", 7); },
     "Finalization failed: artifact size mismatch: outputs/energy.json"},
    {"DigestMismatchAtTheSameSize",
     [](Result& r, ScriptedBackend&) { r.files["outputs/energy.json"] = "{\"potential_kj_mol\": -41234.6}\n"; },
     "Finalization failed: artifact checksum mismatch: outputs/energy.json"},
    {"HtmlReportWithoutTheMarker",
     [](Result& r, ScriptedBackend&) {
         // The list and the files are both emptied so that the report is the sole artifact. The
         // upper-case extension shows that HTML is recognised regardless of case, and the message
         // must keep the name as declared.
         r.manifest = r.manifest.with("artifacts", Json::array());
         r.files.clear();
         r.declare("report/Summary.HTML", safe_report(false));
     },
     "Finalization failed: HTML report failed active-content validation: report/Summary.HTML"},
    {"NameOutsideThePortableRule",
     [](Result& r, ScriptedBackend&) {
         // The expected text is not the one for unsafe metadata: a component starting with an
         // underscore passes the manifest check and is refused by a stricter name rule later on.
         // The clean run's files remain at the provider, undeclared.
         r.manifest = r.manifest.with("artifacts", Json::array());
         r.declare("outputs/_cache.json", "{}");
     },
     "Finalization failed (ValidationError)."},
    {"NonAsciiName",
     [](Result& r, ScriptedBackend&) {
         // The two escapes are one accented letter in UTF-8. As in the case above, the manifest
         // check lets the name through and the later rule refuses it. A hex escape runs on through
         // following hex digits, so the letter after it matters; n ends it.
         r.manifest = r.manifest.with("artifacts", Json::array());
         r.declare("outputs/\xc3\xa9nergie.json", "{}");
     },
     "Finalization failed (ValidationError)."},
    {"MissingDeclaredArtifact", [](Result& r, ScriptedBackend&) { r.files.erase("logs/run.log"); },
     "Finalization failed (FileError)."},
    {"TransferNotVerified",
     [](Result&, ScriptedBackend& b) {
         compute::SyncResult unverified;
         unverified.verified = false;
         b.fetch_result = unverified;
     },
     "Finalization failed: provider did not verify declared artifact transfer"},
    {"TransferListDiffers",
     [](Result&, ScriptedBackend& b) {
         // Left at its defaults, the result names no files although three are declared. The list
         // comparison has to catch this, since the verified flag does not.
         compute::SyncResult partial;
         b.fetch_result = partial;
     },
     "Finalization failed: transferred artifacts do not match the result manifest"},
    {"DuplicatePaths",
     [](Result& r, ScriptedBackend&) { r.declare("logs/run.log", "step 1\nstep 2\n"); },
     "Finalization failed: result manifest contains duplicate artifact paths"},
    {"UnsafeMetadata", [](Result& r, ScriptedBackend&) { r.set_artifact(1, "path", "../escape.html"); },
     "Finalization failed: result manifest contains unsafe artifact metadata"},
    {"ManifestNotJson", [](Result&, ScriptedBackend&) {}, "Finalization failed (ValueError).", "{\"status\": "},
    {"ManifestNotAnObject", [](Result&, ScriptedBackend&) {},
     "Finalization failed: result manifest must be a JSON object", "[]"},
};

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, FinalizationFailure, ::testing::ValuesIn(FAILING_CASES),
                         [](const ::testing::TestParamInfo<FailingCase>& info) { return std::string(info.param.name); });

// Recording artifacts comes before the final state change. A cancellation that arrives during the
// fetch is therefore noticed at that last step, and the four artifacts stay recorded even though
// the job ends as failed.
TEST_F(Finalization, CancellationDuringVerificationConflictsAtTheFinalMove) {
    publish(clean_result(spec));
    Gate fetch(h.context);
    h.backend->gates["fetch_artifacts"] = &fetch;
    h.provider->emit(provider_job, 1, JobState::succeeded);
    // Waiting for the fetch to reach the gate proves that the job is already finalizing. Without
    // it the cancel request could land before or after verification, depending on timing.
    h.run_until([&] { return fetch.arrivals() == 1; });
    h.request_cancel(job, JobState::finalizing);
    fetch.open();
    EXPECT_EQ(h.run(h.orchestrator->wait(job.id)).state, JobState::failed);
    EXPECT_EQ(h.state_messages(job).back(), "Finalization failed (StateConflictError).");
    EXPECT_EQ(h.store->list_artifacts(job.id).size(), 4u);
}

TEST_F(Finalization, CompletionThatWinsTheCancellationRace) {
    publish(clean_result(spec));
    // The backend accepts the cancel request without ending the job, which leaves the test free to
    // send the success itself and decide the race.
    h.backend->cancel_ends_job = false;
    h.provider->emit(provider_job, 1, JobState::running);
    h.until_cursor(job, 1);
    auto canceled = h.spawn(h.orchestrator->cancel(job.id));
    // The success must come after the backend has received the cancel request; sent earlier, it
    // would be an ordinary completion and the race message would not appear.
    h.run_until([&] { return h.backend->cancelled.size() == 1; });
    h.provider->emit(provider_job, 2, JobState::succeeded);
    // The future is polled with a zero wait while run_until drives the work, because calling get()
    // before it is ready would block this thread.
    h.run_until([&] { return canceled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(canceled.get().state, JobState::succeeded);
    const auto messages = h.state_messages(job);
    EXPECT_THAT(std::vector(messages.end() - 3, messages.end()),
                ElementsAre("Cancellation requested.",
                            "Provider completion won the cancellation race; verifying result manifest.",
                            "Result manifest verified; job succeeded."));
}

TEST_F(Finalization, StopDuringVerificationIsFinishedByResumeWithoutDuplicates) {
    const Result r = clean_result(spec);
    publish(r);
    Gate fetch(h.context);
    h.backend->gates["fetch_artifacts"] = &fetch;
    h.provider->emit(provider_job, 1, JobState::succeeded);
    h.run_until([&] { return fetch.arrivals() == 1; });
    // Taken while the fetch is held, so the comparison below shows that neither the shutdown nor
    // the late opening of the gate writes an event. The job stays in finalizing, neither failed
    // nor succeeded, and can be resumed.
    const auto events_before_stop = h.events(job).size();
    h.run(h.orchestrator->shutdown());
    fetch.open();
    EXPECT_EQ(h.job(job).state, JobState::finalizing);
    EXPECT_EQ(h.events(job).size(), events_before_stop);

    // An earlier finalisation had recorded the manifest before it was cut
    // short; a repeated one must not record it again.
    const fs::path manifest_file = destination() / "result-manifest.json";
    fs::create_directories(destination());
    // The copy stands where finalization puts the manifest, and the record below takes its size
    // and digest from that copy, so it matches what a repeated run will find.
    fs::copy_file(h.provider->job(provider_job).root / "result-manifest.json", manifest_file,
                  fs::copy_options::overwrite_existing);
    domain::Artifact earlier;
    earlier.job_id = job.id;
    earlier.attempt_id = attempt.id;
    earlier.logical_name = "result-manifest";
    earlier.artifact_type = "result_manifest";
    earlier.media_type = "application/json";
    earlier.size_bytes = static_cast<std::int64_t>(fs::file_size(manifest_file));
    earlier.sha256 = sha256_file(manifest_file);
    earlier.local_uri = file_uri_of(resolve_path(manifest_file));
    earlier.sync_state = domain::ArtifactSyncState::verified;
    h.store->save_artifact(domain::build(earlier));

    h.restart();
    h.run(h.orchestrator->resume(job.id));
    EXPECT_EQ(h.run(h.orchestrator->wait(job.id)).state, JobState::succeeded);
    // Three outputs and one manifest: a second manifest record would make five. The provider's
    // success must likewise still be stored once after the resume.
    EXPECT_EQ(h.store->list_artifacts(job.id).size(), 4u);
    EXPECT_EQ(h.state_messages(job).back(), "Result manifest verified; job succeeded.");
    EXPECT_EQ(h.events_of_kind(job, "provider_state").size(), 1u);
}

TEST_F(Finalization, StopBeforeTheMoveToFinalizingIsFinishedByResume) {
    publish(clean_result(spec));
    // The provider's success was recorded, then the process stopped.
    persistence::ProviderEvent success;
    success.job_id = job.id;
    success.attempt_id = attempt.id;
    success.provider_sequence = Nat(1);
    success.provider_job_id = provider_job;
    success.kind = "provider_state";
    success.state = JobState::succeeded;
    // The event is stored without moving the job. The separate transition below then leaves it
    // running with a success already on record, which is the gap between the two writes that this
    // test reproduces.
    success.allow_state_transition = false;
    // The live orchestrator is stopped before the store is edited by hand, so that its monitor
    // cannot act on the job at the same time.
    h.run(h.orchestrator->shutdown());
    h.store->record_provider_event(success);
    h.store->transition_job(job.id, JobState::running);
    h.restart();
    h.backend->honour_cursor = false;  // even a replay of the success is not needed
    h.run(h.orchestrator->resume(job.id));
    EXPECT_EQ(h.run(h.orchestrator->wait(job.id)).state, JobState::succeeded);
    // Resume must work from the recorded success and go straight to finalizing, without opening
    // the provider's event stream.
    EXPECT_EQ(h.backend->count("stream_events"), 0);
    EXPECT_EQ(h.store->list_artifacts(job.id).size(), 4u);
}

// ------------------------------------------------------ manifest checks

struct ManifestCase {
    const char* name;
    std::function<Json(const Json&)> change;
    std::optional<std::string> error;
};

class ResultManifest : public ::testing::TestWithParam<ManifestCase> {};

// Returns a manifest whose list holds a copy of the first artifact with one field replaced, so a
// rejection points to that field.
Json with_artifact(const Json& m, const std::string& key, Json value) {
    return m.with("artifacts", Json::array({m.at("artifacts").at(0).with(key, std::move(value))}));
}

TEST_P(ResultManifest, Check) {
    const domain::RunSpec spec = real_run();
    // The baseline sits on the edge of what is allowed: an upper-case digest and a size of zero
    // must both pass, as the Clean case confirms.
    Json manifest = Json::object({{"schema_version", "1.0"},
                                  {"status", "succeeded"},
                                  {"execution_mode", "real"},
                                  {"scientific_evidence", true},
                                  {"provenance", provenance_for(spec)},
                                  {"artifacts", Json::array({Json::object({{"path", "outputs/a.json"},
                                                                           {"sha256", std::string(64, 'A')},
                                                                           {"size_bytes", 0}})})}});
    manifest = GetParam().change(manifest);
    // Both outcomes are checked. Acceptance fails the test if an error was expected, and an error
    // raised in a case without one fails the comparison, since a text is not equal to an absent
    // value.
    try {
        validate_result_manifest(manifest, spec);
        EXPECT_FALSE(GetParam().error) << "accepted";
    } catch (const OrchestrationError& e) {
        EXPECT_EQ(std::optional<std::string>(e.what()), GetParam().error);
    }
}

// Must stay above the table: the cases copy this string while the table is initialised, and
// globals in one source file are initialised from top to bottom.
const std::string UNSAFE = "result manifest contains unsafe artifact metadata";
// Some cases also fix the order of checks. DemoForARealRun clears the provenance too but expects
// the mode error, so mode is checked first. Path length is tested on both sides of its limit, 240
// accepted and 241 refused, and a size must be a real integer: true and 1.0 are refused.
const ManifestCase MANIFEST_CASES[] = {
    {"Clean", [](const Json& m) { return m; }, std::nullopt},
    {"NotAnObject", [](const Json&) { return Json::array(); }, "result manifest must be a JSON object"},
    {"OtherSchema", [](const Json& m) { return m.with("schema_version", "2.0"); },
     "result manifest status or schema is invalid"},
    {"OtherStatus", [](const Json& m) { return m.with("status", "failed"); },
     "result manifest status or schema is invalid"},
    {"DemoForARealRun", [](const Json& m) { return m.with("execution_mode", "demo").with("provenance", Json()); },
     "result manifest execution mode does not match RunSpec"},
    {"EvidenceAsText", [](const Json& m) { return m.with("scientific_evidence", "true"); },
     "result manifest scientific-evidence label does not match execution mode"},
    {"EvidenceFalseForARealRun", [](const Json& m) { return m.with("scientific_evidence", false); },
     "result manifest scientific-evidence label does not match execution mode"},
    {"ArtifactsNotAList", [](const Json& m) { return m.with("artifacts", Json::object()); },
     "result manifest artifacts must be a list"},
    {"ArtifactNotAnObject", [](const Json& m) { return m.with("artifacts", Json::array({"outputs/a.json"})); },
     "result manifest contains an invalid artifact"},
    {"AbsolutePath", [](const Json& m) { return with_artifact(m, "path", "/etc/passwd"); }, UNSAFE},
    {"ParentComponent", [](const Json& m) { return with_artifact(m, "path", "outputs/../../x"); }, UNSAFE},
    {"EmptyPath", [](const Json& m) { return with_artifact(m, "path", ""); }, UNSAFE},
    {"PathOf241Characters", [](const Json& m) { return with_artifact(m, "path", std::string(241, 'a')); }, UNSAFE},
    {"PathOf240Characters", [](const Json& m) { return with_artifact(m, "path", std::string(240, 'a')); },
     std::nullopt},
    {"SpaceInPath", [](const Json& m) { return with_artifact(m, "path", "outputs/a b.json"); }, UNSAFE},
    {"NonAsciiLetterPasses", [](const Json& m) { return with_artifact(m, "path", "outputs/\xc3\xa9.json"); },
     std::nullopt},
    {"ShortDigest", [](const Json& m) { return with_artifact(m, "sha256", std::string(63, 'a')); }, UNSAFE},
    {"NonHexDigest", [](const Json& m) { return with_artifact(m, "sha256", std::string(64, 'g')); }, UNSAFE},
    {"NegativeSize", [](const Json& m) { return with_artifact(m, "size_bytes", -1); }, UNSAFE},
    {"SizeAsText", [](const Json& m) { return with_artifact(m, "size_bytes", "1"); }, UNSAFE},
    {"SizeAsBoolean", [](const Json& m) { return with_artifact(m, "size_bytes", true); }, UNSAFE},
    {"SizeAsFloat", [](const Json& m) { return with_artifact(m, "size_bytes", 1.0); }, UNSAFE},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResultManifest, ::testing::ValuesIn(MANIFEST_CASES),
                         [](const ::testing::TestParamInfo<ManifestCase>& info) { return std::string(info.param.name); });

TEST(ResultManifestEvidence, NonRealRunsMustSayFalse) {
    domain::RunSpec spec = real_run();
    spec.mode = domain::ExecutionMode::demo;
    // Provenance and artifacts are left out on purpose. Getting the evidence error first shows
    // that the label is checked before them; once it is false, the missing provenance is what
    // stops the manifest.
    Json manifest = Json::object({{"schema_version", "1.0"},
                                  {"status", "succeeded"},
                                  {"execution_mode", "demo"},
                                  {"scientific_evidence", true}});
    try {
        validate_result_manifest(manifest, spec);
        ADD_FAILURE() << "accepted";
    } catch (const OrchestrationError& e) {
        EXPECT_STREQ(e.what(), "result manifest scientific-evidence label does not match execution mode");
    }
    // With false it gets as far as the provenance.
    try {
        validate_result_manifest(manifest.with("scientific_evidence", false), spec);
        ADD_FAILURE() << "accepted";
    } catch (const OrchestrationError& e) {
        EXPECT_STREQ(e.what(), "result provenance is invalid (ProvenanceValidationError)");
    }
}

TEST(MediaTypes, FromTheExtension) {
    // Case is ignored, a compressed tar takes the archive's type whether written .tar.gz or .tgz,
    // and a leading dot does not count as an extension, so .hidden has no type.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"outputs/energy.json", "application/json"}, {"report/Summary.HTML", "text/html"},
        {"a/b.tar.gz", "application/x-tar"},         {"logs/run.log", std::nullopt},
        {"noextension", std::nullopt},               {"outputs/.hidden", std::nullopt},
        {"structure.pdb", "chemical/x-pdb"},         {"archive.tgz", "application/x-tar"}};
    for (const auto& [name, type] : cases) EXPECT_EQ(guess_media_type(name), type) << name;
}

}  // namespace
}  // namespace quvela::jobs
