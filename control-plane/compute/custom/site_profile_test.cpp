// The custom-site profile's rules with their texts as the backend reports
// them, the signed attestation message, strict Base64, the three wrapper
// envelopes (every malformed field refused) and the package digest against
// sha256sum on the same files.
#include <gtest/gtest.h>

#include <fstream>

#include "compute/custom/site_backend.hpp"
#include "core/digest.hpp"
#include "core/process.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::custom {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;

// 64 lower-case hexadecimal digits. Tests build the same digest from 32 'A' and 32 'B' to show
// where case is ignored or lowered.
const std::string DIGEST = std::string(32, 'a') + std::string(32, 'b');

// Returns a copy and leaves the argument as it was, so calls can be nested to drop several keys. A
// key that is not there changes nothing.
Json without(const Json& object, std::string_view key) {
    JsonObject members;
    for (const auto& member : object.as_object())
        if (member.first != key) members.push_back(member);
    return Json(std::move(members));
}

// A config that passes with no more than the unsigned warning. It leaves out the attestation
// fields and the four commands, so the commands take their defaults; each test changes a copy of
// it.
Json site_config() {
    return Json::object({
        {"host", Json("login.site.example")},
        {"user", Json("alice")},
        {"remote_root", Json("/scratch/alice/quvela")},
        {"adapter_id", Json("site-a")},
        {"wrapper_version", Json("1.2.3")},
        {"wrapper_sha256", Json(DIGEST)},
        {"wrapper_reviewed", Json(true)},
    });
}

// The config is stored unread, so a broken one still gives a profile, and its errors appear when
// validate is called.
domain::ComputeProfile site_profile(const Json& config) {
    domain::ComputeProfile p;
    p.name = "site";
    p.backend_type = ComputeBackendType::custom;
    p.config = config;
    return domain::build(std::move(p));
}

// Validation is expected to work without the two objects passed here as null. qt::run drives the
// call to its end and hands back the report.
ValidationReport validate(const domain::ComputeProfile& profile) {
    CustomSiteSshBackend backend{nullptr, nullptr};
    return qt::run(backend.validate_profile(profile));
}

// Gives one line per issue in the report's order, with "-" where an issue names no field.
// Comparing the whole text therefore also checks the number and order of issues, and an empty
// report gives an empty string.
std::string issues_text(const ValidationReport& report) {
    std::string out;
    for (const ValidationIssue& i : report.issues)
        out += std::string(domain::to_text(i.severity)) + " " + i.code + " " + i.field.value_or("-") + ": " +
               i.message + "\n";
    return out;
}

// Expected whenever the config can be read, since no test here supplies a complete attestation. A
// config that fails to read gives its error without this warning.
constexpr std::string_view UNSIGNED =
    "warning custom.unsigned_wrapper_attestation config.attestation_signature: The reviewed wrapper digest has no "
    "independently verified Ed25519 attestation. Ask the site administrator for a signed package identity.\n";

// A 63-byte and a 64-byte value in Base64.
const std::string B64_63 = std::string(84, 'A');
// Four characters carry three bytes, so 84 give 63. Here 86 'A' and "==" make 88 characters: 21
// full groups for 63 bytes, then "AA==" for one more.
const std::string B64_64 = std::string(85, 'A') + "A==";

// The changes are applied in order to a fresh site_config. The issues text is compared whole, so a
// valid case has to name UNSIGNED itself.
struct ConfigCase {
    std::string name;
    std::vector<std::pair<std::string, Json>> changes;  // null Json: the key removed
    std::string issues;                                 // besides the unsigned warning when valid
};

// The stored record's field order: the transfer and login blocks, the
// site's own fields, then the timings.
TEST(CustomSiteProfile, FieldsInTheirStoredOrder) {
    const auto names = domain::field_names<CustomSiteProfileConfig>();
    // The first 14 names and the last two come from the shared scheduler record, with the site's
    // 12 between them. A new field in either place has to be added here at its position.
    const std::vector<std::string_view> expected = {
        "transfer_mode", "artifact_fetch_mode", "globus_source_collection", "globus_source_path_root",
        "globus_destination_collection", "globus_destination_path_root", "globus_destination_filesystem_root",
        "host", "user", "port", "remote_root", "known_hosts_file", "proxy_jump", "connect_timeout_seconds",
        "adapter_id", "wrapper_version", "wrapper_sha256", "wrapper_reviewed", "attestation_key_id",
        "attestation_public_key_file", "attestation_public_key_sha256", "attestation_signature", "probe_command",
        "submit_command", "status_command", "cancel_command", "poll_interval_seconds", "cancel_timeout_seconds"};
    EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
}

TEST(CustomSiteProfile, RulesAndTheirTexts) {
    // A failed field check names config.FIELD, while a failed whole-record check names just
    // config. The lone 63-byte signature is also an incomplete attestation, yet it reports the
    // field error alone: whole-record checks do not add to field errors. When a bad status command
    // and a lone key ID meet, the command is reported, because check_role_commands runs first and
    // throws.
    const std::vector<ConfigCase> cases = {
        {"valid", {}, std::string(UNSIGNED)},
        {"suffixed commands", {{"submit_command", Json("quvela-site-submit-slurm2")},
                               {"status_command", Json("quvela-site-status-a.b_c")}}, std::string(UNSIGNED)},
        {"not reviewed", {{"wrapper_reviewed", Json(false)}},
         "error custom.profile_config config.wrapper_reviewed: wrapper_reviewed must be true after the wrapper "
         "package was reviewed\n"},
        {"review missing", {{"wrapper_reviewed", Json()}},
         "error custom.profile_config config.wrapper_reviewed: Field required\n"},
        {"adapter id", {{"adapter_id", Json("Site-A")}},
         "error custom.profile_config config.adapter_id: adapter_id must use lowercase letters, numbers, '.', '_', "
         "or '-'\n"},
        {"version", {{"wrapper_version", Json("1.2.x")}},
         "error custom.profile_config config.wrapper_version: wrapper_version must be a semantic version such as "
         "1.0.0\n"},
        {"version suffix", {{"wrapper_version", Json("1.2.3-rc.1")}}, std::string(UNSIGNED)},
        {"digest", {{"wrapper_sha256", Json("abc")}},
         "error custom.profile_config config.wrapper_sha256: value must be a SHA-256 digest of 64 hexadecimal "
         "digits\n"},
        {"key id", {{"attestation_key_id", Json("site key")}},
         "error custom.profile_config config.attestation_key_id: attestation_key_id contains unsupported "
         "characters\n"},
        {"key id alone", {{"attestation_key_id", Json("site-key@example")}},
         "error custom.profile_config config: wrapper attestation requires key ID, public-key file, key SHA-256, "
         "and signature\n"},
        {"signature of 63 bytes", {{"attestation_signature", Json(B64_63)}},
         "error custom.profile_config config.attestation_signature: attestation_signature must decode to 64 "
         "bytes\n"},
        {"signature with a line break", {{"attestation_signature", Json(B64_64.substr(0, 40) + "\n" + B64_64.substr(40))}},
         "error custom.profile_config config.attestation_signature: attestation_signature must be strict base64\n"},
        {"url-safe signature", {{"attestation_signature", Json("-_" + B64_64.substr(2))}},
         "error custom.profile_config config.attestation_signature: attestation_signature must be strict base64\n"},
        {"empty suffix", {{"submit_command", Json("quvela-site-submit-")}},
         "error custom.profile_config config: submit_command must be a bare quvela-site-submit wrapper name\n"},
        {"upper-case suffix", {{"submit_command", Json("quvela-site-submit-Prod")}},
         "error custom.profile_config config: submit_command must be a bare quvela-site-submit wrapper name\n"},
        {"a path", {{"cancel_command", Json("/usr/bin/quvela-site-cancel")}},
         "error custom.profile_config config: cancel_command must be a bare quvela-site-cancel wrapper name\n"},
        {"another role's name", {{"submit_command", Json("quvela-site-status")}},
         "error custom.profile_config config: submit_command must be a bare quvela-site-submit wrapper name\n"},
        {"first failing role only",
         {{"cancel_command", Json("rm -rf /")}, {"probe_command", Json("quvela-site-probe ; id")}},
         "error custom.profile_config config: probe_command must be a bare quvela-site-probe wrapper name\n"},
        {"roles before attestation",
         {{"status_command", Json("status")}, {"attestation_key_id", Json("k")}},
         "error custom.profile_config config: status_command must be a bare quvela-site-status wrapper name\n"},
        {"unknown key", {{"sbatch_command", Json("sbatch")}},
         "error custom.profile_config config.sbatch_command: Extra inputs are not permitted\n"},
        {"poll interval", {{"poll_interval_seconds", Json(0.01)}},
         "error custom.profile_config config.poll_interval_seconds: Input should be greater than or equal to "
         "0.05\n"},
    };
    for (const ConfigCase& c : cases) {
        Json config = site_config();
        // A null value stands for removal, which is how "review missing" reaches "Field required"
        // while false reaches must_be_true. A case can therefore not set a key to JSON null.
        for (const auto& [key, value] : c.changes) config = value.is_null() ? without(config, key) : config.with(key, value);
        EXPECT_EQ(issues_text(validate(site_profile(config))), c.issues) << c.name;
    }
}

TEST(CustomSiteProfile, ProfileLevelChecksComeFirst) {
    domain::ComputeProfile profile = site_profile(site_config().with("known_hosts_file", Json("/nonexistent/kh")));
    // The profile is changed after site_profile has built it, so these values go to the validator
    // without passing through domain::build again.
    profile.enabled = false;
    domain::CredentialRef ref;
    ref.provider = domain::CredentialProvider::os_keychain;
    ref.reference = "site";
    ref.label = "site";
    profile.credential_refs = {ref};
    profile.backend_type = ComputeBackendType::slurm;
    // Profile errors do not stop the validator: all three are listed, and the config is still read
    // and adds its own two lines, even though the backend type is wrong.
    EXPECT_EQ(issues_text(validate(profile)),
              "error custom.backend_type backend_type: CustomSiteSshBackend requires a custom compute profile.\n"
              "error profile.disabled enabled: The compute profile is disabled.\n"
              "error custom.credential_provider credential_refs: Custom sites accept only OpenSSH agent credential "
              "references.\n"
              "error ssh.known_hosts_missing config.known_hosts_file: The configured known-hosts file does not "
              "exist.\n" +
                  std::string(UNSIGNED));
}

TEST(CustomSiteProfile, DigestsAreStoredInLowerCaseAndSignedSo) {
    const std::string upper = std::string(32, 'A') + std::string(32, 'B');
    // Reading changes the digest through lower_sha256, so code that takes it from the config can
    // rely on lower case.
    CustomSiteProfileConfig config = read_site_config(site_config().with("wrapper_sha256", Json(upper)));
    EXPECT_EQ(config.wrapper_sha256, DIGEST);
    EXPECT_EQ(config.connection_config().remote_root, "/scratch/alice/quvela");
    EXPECT_EQ(config.wrapper_commands(), (std::vector<std::string>{"quvela-site-probe", "quvela-site-submit",
                                                                   "quvela-site-status", "quvela-site-cancel"}));

    // Passes the upper-case text itself, not the config's lowered copy, so this shows that the
    // message function lowers the digest on its own.
    const std::string message = wrapper_attestation_message("site-a", "1.2.3", upper);
    EXPECT_EQ(message, "QUVELA-CUSTOM-WRAPPER-ATTESTATION-V1\nadapter_id=site-a\nwrapper_version=1.2.3\n"
                       "wrapper_sha256=" + DIGEST + "\n");
    // Counts every byte, line feeds included: 37 for the tag line, 18 for the adapter, 22 for the
    // version and 80 for the digest.
    EXPECT_EQ(message.size(), 157u);
}

TEST(CustomSiteProfile, StrictBase64) {
    // "TQ==" and "TR==" would both decode to "M", but 'R' is 17, binary 010001, and its low four
    // bits belong to no byte. They must be zero, as in 'Q', binary 010000, so that one value has
    // one spelling. "+/+/" uses the two characters that the URL-safe alphabet replaces, and "TW-_"
    // shows the replacements refused.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"TWFu", "Man"},       {"TWE=", "Ma"},        {"TQ==", "M"},       {"", std::nullopt},
        {"TWE", std::nullopt}, {"TQ=", std::nullopt}, {"T===", std::nullopt}, {"TR==", std::nullopt},  // stray bits
        {"TW=u", std::nullopt}, {"TWFu\n", std::nullopt}, {" TWFu", std::nullopt}, {"TW-_", std::nullopt},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_strict_base64(text), bytes) << "'" << text << "'";
}

// ------------------------------------------------------------------ envelopes

const CustomSiteProfileConfig CONFIG = read_site_config(site_config());

// The four members shared by the three envelopes, with the values of site_config so that they
// agree with CONFIG. Each test adds its envelope's own members to the result.
Json identity() {
    return Json::object({{"schema_version", Json("1.0")},
                         {"adapter_id", Json("site-a")},
                         {"wrapper_version", Json("1.2.3")},
                         {"wrapper_sha256", Json(DIGEST)}});
}

// read_envelope replaces whatever reading error occurred with this one text, so these cases prove
// a refusal but not which field caused it. Each should therefore break one thing in a valid
// document.
constexpr std::string_view INVALID = "ValueError: custom-site wrapper returned an invalid JSON contract";

struct EnvelopeCase {
    std::string name;
    std::string output;
    std::string outcome;  // "ok" or the error
};

// Turns the helper's "no error" into the word the case tables use; an error text passes through
// unchanged.
std::string outcome(const std::function<void()>& read) {
    const std::string text = qt::error_text(read);
    return text == "no error" ? "ok" : text;
}

// Cases that hold for any of the three envelopes; the caller passes a document its reader accepts.
// The middle group fails while being read. The last four are well formed and fail on comparison,
// which is why version "1.2" gives the contract text but "1.2.4" gives the version text.
std::vector<EnvelopeCase> identity_cases(const Json& valid) {
    const std::string upper = std::string(32, 'A') + std::string(32, 'B');
    // A line feed after the document is accepted, as a command's output usually ends in one, but a
    // second document is not. The version is compared as text, so "1.2.3+build.7" does not count
    // as "1.2.3".
    return {
        {"valid", write_json(valid) + "\n", "ok"},
        {"digest in upper case", write_json(valid.with("wrapper_sha256", Json(upper))), "ok"},
        {"not JSON", "submitted job 12\n", std::string(INVALID)},
        {"two documents", write_json(valid) + write_json(valid), std::string(INVALID)},
        {"an array", "[" + write_json(valid) + "]", std::string(INVALID)},
        {"extra key", write_json(valid.with("debug", Json(true))), std::string(INVALID)},
        {"schema 1", write_json(valid.with("schema_version", Json("1"))), std::string(INVALID)},
        {"no schema", write_json(without(valid, "schema_version")), std::string(INVALID)},
        {"bad adapter id", write_json(valid.with("adapter_id", Json("Site A"))), std::string(INVALID)},
        {"bad version", write_json(valid.with("wrapper_version", Json("1.2"))), std::string(INVALID)},
        {"bad digest", write_json(valid.with("wrapper_sha256", Json("xyz"))), std::string(INVALID)},
        {"another adapter", write_json(valid.with("adapter_id", Json("site-b"))),
         "ValueError: custom-site wrapper response belongs to another adapter"},
        {"another version", write_json(valid.with("wrapper_version", Json("1.2.4"))),
         "ValueError: custom-site wrapper version differs from the reviewed profile"},
        {"version with a suffix", write_json(valid.with("wrapper_version", Json("1.2.3+build.7"))),
         "ValueError: custom-site wrapper version differs from the reviewed profile"},
        {"another digest", write_json(valid.with("wrapper_sha256", Json(std::string(64, 'c')))),
         "ValueError: custom-site wrapper digest differs from the reviewed profile"},
    };
}

// The reader's result is dropped, since the tables are about acceptance and error texts. EXPECT_EQ
// lets the loop go on after a failure, and the case name tells which one it was.
void run_cases(const std::vector<EnvelopeCase>& cases, const std::function<void(const std::string&)>& read) {
    for (const EnvelopeCase& c : cases) EXPECT_EQ(outcome([&] { read(c.output); }), c.outcome) << c.name;
}

TEST(CustomSiteEnvelopes, StatusDocuments) {
    // Here Json() puts a real null under exit_code, unlike in ConfigCase, and the optional field
    // accepts it as no exit code.
    const Json valid = identity()
                           .with("provider_job_id", Json("4242.site"))
                           .with("provider_state", Json("R"))
                           .with("sequence", Json(std::int64_t{3}))
                           .with("state", Json("running"))
                           .with("exit_code", Json())
                           .with("message", Json("on node7"));
    std::vector<EnvelopeCase> cases = identity_cases(valid);
    // The length cases sit one past their limits: 257 against 256, 256 against 255 and 4001
    // against 4000. State names are matched with their case, so "RUNNING" is refused where
    // "running" is read.
    const std::vector<EnvelopeCase> own = {
        {"defaults", write_json(without(without(without(valid, "provider_state"), "exit_code"), "message")), "ok"},
        {"sequence 0", write_json(valid.with("sequence", Json(std::int64_t{0}))), std::string(INVALID)},
        {"no sequence", write_json(without(valid, "sequence")), std::string(INVALID)},
        {"sequence as a real", write_json(valid.with("sequence", Json(2.5))), std::string(INVALID)},
        {"unknown state", write_json(valid.with("state", Json("RUNNING"))), std::string(INVALID)},
        {"no state", write_json(without(valid, "state")), std::string(INVALID)},
        {"exit code as text", write_json(valid.with("exit_code", Json("zero"))), std::string(INVALID)},
        {"job id with a space", write_json(valid.with("provider_job_id", Json("42 site"))), std::string(INVALID)},
        {"job id with a leading dot", write_json(valid.with("provider_job_id", Json(".42"))), std::string(INVALID)},
        {"job id of 257", write_json(valid.with("provider_job_id", Json(std::string(257, 'j')))),
         std::string(INVALID)},
        {"provider state of 256", write_json(valid.with("provider_state", Json(std::string(256, 'p')))),
         std::string(INVALID)},
        {"message of 4001", write_json(valid.with("message", Json(std::string(4001, 'm')))), std::string(INVALID)},
    };
    cases.insert(cases.end(), own.begin(), own.end());
    run_cases(cases, [](const std::string& out) { read_status_document(out, CONFIG); });

    // The default for provider_state does not follow state: the document says running, yet the
    // missing text reads as "SUBMITTED".
    const CustomSiteStatus read = read_status_document(write_json(without(valid, "provider_state")), CONFIG);
    EXPECT_EQ(read.provider_state, "SUBMITTED");
    EXPECT_EQ(read.sequence, 3);
    EXPECT_EQ(read.state, JobState::running);
    EXPECT_EQ(read.message, "on node7");
}

TEST(CustomSiteEnvelopes, SubmissionsAndDiscoveries) {
    // The job ID contains all six punctuation characters its pattern allows, so dropping one of
    // them from the pattern fails the "valid" case.
    const Json submitted = identity().with("provider_job_id", Json("site/7:a+b-c_d.e"));
    std::vector<EnvelopeCase> cases = identity_cases(submitted);
    // The sequence number belongs to status documents. Records refuse keys they do not know, so a
    // submission carrying one is invalid.
    cases.push_back({"a status key", write_json(submitted.with("sequence", Json(std::int64_t{1}))),
                     std::string(INVALID)});
    cases.push_back({"no job id", write_json(without(submitted, "provider_job_id")), std::string(INVALID)});
    run_cases(cases, [](const std::string& out) { read_submission(out, CONFIG); });
    EXPECT_EQ(read_submission(write_json(submitted), CONFIG).provider_state, "SUBMITTED");

    // Accelerators and warnings are left out, which shows that they are optional. The repeated
    // feature is deliberate and is checked at the end.
    const Json probed = identity()
                            .with("operating_system", Json("Linux"))
                            .with("scheduler", Json("slurm"))
                            .with("queues", Json::array({Json("main")}))
                            .with("engines", Json::object({{"gmx", Json("2022.5")}}))
                            .with("features", Json::array({Json("gpu"), Json("gpu")}));
    cases = identity_cases(probed);
    // The engine version has to be a JSON string: text_values refuses the number 2022.5 even
    // though it would print the same. An empty scheduler is present but falls short of the minimum
    // length of 1.
    const std::vector<EnvelopeCase> own = {
        {"no scheduler", write_json(without(probed, "scheduler")), std::string(INVALID)},
        {"empty scheduler", write_json(probed.with("scheduler", Json(""))), std::string(INVALID)},
        {"engine version as a number", write_json(probed.with("engines", Json::object({{"gmx", Json(2022.5)}}))),
         std::string(INVALID)},
        {"queues as text", write_json(probed.with("queues", Json("main"))), std::string(INVALID)},
        {"operating system of 256", write_json(probed.with("operating_system", Json(std::string(256, 'o')))),
         std::string(INVALID)},
    };
    cases.insert(cases.end(), own.begin(), own.end());
    run_cases(cases, [](const std::string& out) { read_discovery(out, CONFIG); });
    // Features are read into a set, so a wrapper that lists one twice is accepted and the
    // duplicate disappears.
    EXPECT_EQ(read_discovery(write_json(probed), CONFIG).features, (std::set<std::string>{"gpu"}));
}

// --------------------------------------------------------------- the package

TEST(CustomSitePackage, DigestIsWhatSha256sumOfTheFourCommandsPrints) {
    qt::TempDir dir;
    std::vector<std::string> names, digests;
    // Names and digests are collected in the order probe, submit, status, cancel. The hashed
    // listing has one line per file, so another order would give another package digest.
    for (const char* role : {"probe", "submit", "status", "cancel"}) {
        const std::string name = std::string("quvela-site-") + role + "-x";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // completely written before sha256_file reads it.
        std::ofstream(dir / name) << "#!/bin/sh\necho " << role << "\n";
        names.push_back(name);
        digests.push_back(sha256_file(dir / name));
    }
    process::Options options;
    options.executable = "/bin/sh";
    // The shell takes the last "sh" as $0, so the names appended next become "$@". The first
    // sha256sum prints a line with digest and name for each file, and the second hashes that
    // listing.
    options.arguments = {"-c", "sha256sum \"$@\" | sha256sum", "sh"};
    options.arguments.insert(options.arguments.end(), names.begin(), names.end());
    // The names are relative and become part of the hashed text, so the command has to run inside
    // the directory; full paths would change the result.
    options.working_directory = dir.path();
    options.standard_output = process::Stream::pipe();
    const process::Completed done = process::run(options);
    ASSERT_EQ(done.exit_status, 0);
    // sha256sum prints the digest and then a name, here "-" for standard input, so just the first
    // 64 characters are compared.
    EXPECT_EQ(wrapper_package_digest(names, digests), done.output.substr(0, 64));
}

TEST(CustomSitePackage, WrapperArguments) {
    const CustomSiteProfileConfig upper = read_site_config(site_config().with(
        "wrapper_sha256", Json(std::string(32, 'A') + std::string(32, 'B'))));
    // The command comes first, then the schema version and the pinned identity, then the call's
    // own arguments. The digest appears in lower case although the config was given it in upper
    // case, because reading lowered it.
    EXPECT_EQ(wrapper_argv(upper, "quvela-site-status", {"--job-id", "7"}),
              (std::vector<std::string>{"quvela-site-status", "--schema-version", "1.0", "--adapter-id", "site-a",
                                        "--wrapper-version", "1.2.3", "--wrapper-sha256", DIGEST, "--job-id", "7"}));
}

}  // namespace
}  // namespace quvela::compute::custom
