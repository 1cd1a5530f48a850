/*
 * Runs the Globus command-line client as a child process and turns its exit status, output and
 * error text into JSON values, a readiness report or exceptions. Document and task id arguments
 * are checked before a command starts. Commands go through run_text, which finds the executable,
 * applies the time and output limits and rejects failures; run_json adds parsing. The methods are
 * const and share only the settings fixed at construction. A submission document must already hold
 * a submission id, which get_submission_id can supply; get_task and successful_transfers then work
 * from a task id.
 */
#include "compute/globus/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "compute/ssh/runner.hpp"
#include "core/fs_guards.hpp"
#include "core/process.hpp"
#include "core/redaction.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"

namespace quvela::compute::globus {

namespace fs = std::filesystem;

namespace {

// Bounds the error text quoted in an exception message, not the text that is searched for an HTTP
// status.
constexpr std::size_t DIAGNOSTIC_LIMIT = 1000;
constexpr int LOGIN_REQUIRED_STATUS = 4;

// A command that ended with a failure status; its standard error tells the
// callers that need more than the message (a task the service no longer knows).
class CliCommandFailed : public GlobusTransferError {
public:
    // The two texts differ: the message holds the redacted, shortened diagnostic, while
    // stderr_text is the whole decoded error output before redaction. Match against stderr_text,
    // but show what().
    CliCommandFailed(std::string message, std::string stderr_text)
        : GlobusTransferError(std::move(message)), stderr_(std::move(stderr_text)) {}
    // Reports the base kind, so this subclass stays invisible to code that goes by kind_name.
    std::string_view kind_name() const noexcept override { return "GlobusTransferError"; }
    const std::string& stderr_text() const noexcept { return stderr_; }

private:
    std::string stderr_;
};

// Gives the canonical path of an executable regular file, with symbolic links resolved. A missing
// file, a directory, a file without execute permission or a failed lookup gives nullopt, so
// callers can simply try the next candidate.
std::optional<fs::path> usable(const fs::path& candidate) {
    std::error_code error;
    const fs::path path = expand_user(candidate);
    if (!fs::is_regular_file(path, error) || error) return std::nullopt;
    if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

// Accepts exactly 64 hex digits in either case, the length of a SHA-256 digest: 32 bytes at two
// digits each.
bool hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// "HTTP status: 404" as the CLI reports an API error, in any case and
// spacing.
bool reports_not_found(std::string_view stderr_text) {
    const std::string lower = text::ascii_lower(stderr_text);
    // Goes on to later occurrences when one is followed by another status, so text with "HTTP
    // status: 500" and then "HTTP status: 404" still matches.
    for (std::size_t at = lower.find("http status"); at != std::string::npos; at = lower.find("http status", at + 1)) {
        // "http status" has 11 characters, so i starts just past it. For "HTTP status: 404" that
        // is index 11, the colon; the loop skips it and the space, and the comparison starts at
        // 13.
        std::size_t i = at + 11;
        while (i < lower.size() && (lower[i] == ':' || lower[i] == ' ' || lower[i] == '\t')) ++i;
        // The character after the three digits must not be a digit, so "4041" is not taken for
        // 404. At the end of the text the size test comes first and prevents a read past it.
        if (lower.compare(i, 3, "404") == 0 && (i + 3 == lower.size() || !text::is_ascii_digit(lower[i + 3])))
            return true;
    }
    return false;
}

// The reference points into object, which must outlive its use.
const Json& member_or_invalid(const Json& object, std::string_view key) {
    const Json* value = object.find(key);
    if (!value) throw GlobusTransferError("Globus transfer document is invalid");
    return *value;
}

// Returns the parsed id written out again by Uuid, not the caller's spelling, so only text that
// passed the parser reaches the command line.
std::string uuid_member(const Json& object, std::string_view key) {
    const Json& value = member_or_invalid(object, key);
    if (!value.is_string()) throw GlobusTransferError("Globus transfer document is invalid");
    const std::optional<Uuid> id = Uuid::parse(value.as_string());
    if (!id) throw GlobusTransferError("Globus transfer document is invalid");
    return id->str();
}

std::string path_member(const Json& object, std::string_view key) {
    const Json& value = member_or_invalid(object, key);
    if (!value.is_string()) throw GlobusTransferError("Globus transfer document is invalid");
    try {
        return normalize_globus_path(value.as_string());
    } catch (const ValueError&) {
        // Translates the error so that a bad path in a document fails with the same type and
        // message as a missing or mistyped member.
        throw GlobusTransferError("Globus transfer document is invalid");
    }
}

}  // namespace

// Lists candidates without checking that they exist; find_executable tests them in this order and
// takes the first usable one.
std::vector<fs::path> default_globus_fallbacks() {
    const fs::path home = expand_user("~");
    std::vector<fs::path> out = {home / ".local/bin/globus", "/opt/homebrew/bin/globus", "/usr/local/bin/globus"};
    std::vector<std::string> python;
    std::error_code error;
    // The error_code overloads keep a missing or unreadable directory from throwing: the loop then
    // ends and the fixed places are still returned.
    for (fs::directory_iterator it(home / "Library/Python", error), end; !error && it != end; it.increment(error))
        python.push_back((it->path() / "bin/globus").string());
    // The order is that of text, not of version numbers: a directory named 3.9 comes ahead of one
    // named 3.12, because '9' sorts after '1'.
    std::sort(python.begin(), python.end(), std::greater<>());
    for (std::string& path : python) out.emplace_back(std::move(path));
    return out;
}

GlobusCliClient::GlobusCliClient() : GlobusCliClient(Settings{}) {}

GlobusCliClient::GlobusCliClient(Settings settings) : settings_(std::move(settings)) {
    // Written as a negated comparison so that NaN is refused too. The output limit must be
    // positive because run_text casts it to an unsigned type, where -1 would become a huge limit.
    if (!(settings_.timeout_seconds > 0) || settings_.output_limit_bytes <= 0)
        throw ValueError("Globus CLI limits must be positive");
}

std::optional<fs::path> GlobusCliClient::find_executable() const {
    const std::string& name = settings_.executable;
    // A name with a slash is a path and is the only candidate: neither the search path nor the
    // fallbacks are tried.
    if (name.find('/') != std::string::npos) return usable(name);
    // A match on the search path is final. If usable rejects it, the result is nullopt and the
    // fallbacks are not consulted.
    if (std::optional<fs::path> found = process::find_on_search_path(name, settings_.search_path))
        return usable(*found);
    // The fallbacks are all places of "globus", so another configured name must not silently
    // resolve to one of them.
    if (name != "globus") return std::nullopt;
    const std::vector<fs::path> fallbacks = settings_.fallback_executables.value_or(default_globus_fallbacks());
    for (const fs::path& candidate : fallbacks)
        if (std::optional<fs::path> found = usable(candidate)) return found;
    return std::nullopt;
}

std::string GlobusCliClient::run_text(const std::vector<std::string>& arguments) const {
    const std::optional<fs::path> executable = find_executable();
    if (!executable) throw GlobusTransferError("Globus CLI is not installed");

    process::Options options;
    options.executable = executable->string();
    options.arguments = arguments;
    // No credential-like variable reaches the CLI, and it never prompts.
    options.environment = sanitized_subprocess_environment(std::nullopt, {{"GLOBUS_CLI_INTERACTIVE", "0"}});
    options.standard_input = process::Stream::null();
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    options.grouping = process::Grouping::process_group;
    process::Limits limits;
    limits.time_limit = record_seconds(settings_.timeout_seconds);
    limits.max_output_bytes = static_cast<std::size_t>(settings_.output_limit_bytes);
    // Output beyond the limit is never used, as the checks below turn it into an error, so the
    // command need not run on.
    limits.end_when_capped = true;

    process::Completed done;
    bool started = true;
    try {
        done = process::run(options, limits);
    } catch (const Error&) {
        started = false;
    } catch (const std::system_error&) {
        started = false;
    }
    if (!started) throw GlobusTransferError("Globus CLI could not be executed");
    // The limits are tested ahead of the exit status, so a command stopped by one is reported as
    // such and not as an ordinary failure.
    if (done.timed_out) throw GlobusTransferError("Globus CLI command timed out");
    if (done.capped || done.output_truncated || done.error_truncated)
        throw GlobusTransferError("Globus CLI output exceeded the safety limit");
    // Thrown as the plain error type, so get_task passes it on without searching for a 404.
    if (done.exit_status == LOGIN_REQUIRED_STATUS)
        throw GlobusTransferError("Globus login or collection consent is required");
    if (done.exit_status != 0) {
        // The whole diagnostic is redacted before it is cut, so that no cut
        // leaves half a secret that redaction would no longer recognise.
        const std::string diagnostic = redact_sensitive_text(text::strip(ssh::decode_output(done.error)));
        const std::string shown = diagnostic.empty() ? "no diagnostic" : std::string(text::cut(diagnostic, DIAGNOSTIC_LIMIT));
        throw CliCommandFailed(
            "Globus CLI command failed with exit code " + std::to_string(done.exit_status) + ": " + shown,
            ssh::decode_output(done.error));
    }
    // Standard output must be valid as it stands, since callers parse it or return it; error text
    // is only decoded for diagnostics.
    if (!text::is_valid_utf8(done.output)) throw GlobusTransferError("Globus CLI returned invalid UTF-8");
    return text::strip(done.output);
}

Json GlobusCliClient::run_json(const std::vector<std::string>& arguments) const {
    const std::string answer = run_text(arguments);
    try {
        return parse_json(answer);
    } catch (const Error&) {
        throw GlobusTransferError("Globus CLI returned invalid JSON");
    }
}

GlobusCliReadiness GlobusCliClient::readiness() const {
    GlobusCliReadiness report;
    const std::optional<fs::path> executable = find_executable();
    if (!executable) {
        report.message = "Install the optional Globus CLI to enable this transport.";
        return report;
    }
    // Set before any command runs: a CLI that is installed but fails, for example for lack of a
    // login, is still reported as available, with the failure as the message.
    report.available = true;
    report.executable = executable->string();
    try {
        // Both answers are held in locals until both commands succeed, so version and identity are
        // either both filled in or both absent.
        std::string version = run_text({"--version"});
        std::string identity = run_text({"whoami"});
        report.authenticated = true;
        report.version = std::move(version);
        report.identity = std::move(identity);
        report.message = "Existing Globus CLI session is ready.";
    } catch (const std::exception& e) {
        report.message = e.what();
    }
    return report;
}

std::string GlobusCliClient::get_submission_id() const {
    const std::string answer = run_text({"task", "generate-submission-id"});
    const std::optional<Uuid> id = Uuid::parse(answer);
    if (!id) throw GlobusTransferError("Globus CLI returned an invalid submission ID");
    return id->str();
}

Json GlobusCliClient::submit_transfer(const Json& document) const {
    const Json* data = document.find("DATA");
    // The command line built below carries a single source and destination pair, so an empty or
    // longer DATA array is refused rather than partly sent.
    if (!data || !data->is_array() || data->size() != 1)
        throw GlobusTransferError("Globus CLI adapter requires one transfer item");
    const Json& item = data->at(0);
    const Json* recursive = item.find("recursive");
    // The member must be present and a real boolean false; a missing value is not read as a
    // default.
    if (!item.is_object() || !recursive || *recursive != Json(false) || !recursive->is_bool())
        throw GlobusTransferError("Globus CLI adapter only accepts one file");

    const std::string source = uuid_member(document, "source_endpoint");
    const std::string destination = uuid_member(document, "destination_endpoint");
    // Comes from the caller's document and is not generated here, so a retry with the same
    // document repeats the same id, by which Globus recognises a repeated submission.
    const std::string submission = uuid_member(document, "submission_id");
    const std::string source_path = path_member(item, "source_path");
    const std::string destination_path = path_member(item, "destination_path");
    const Json& checksum = member_or_invalid(item, "external_checksum");
    if (!checksum.is_string()) throw GlobusTransferError("Globus transfer document is invalid");
    if (!hex64(checksum.as_string())) throw GlobusTransferError("Globus external checksum is invalid");

    // Endpoint and path are joined as "id:path". The checksum is lowercased because hex64 lets
    // both cases through.
    std::vector<std::string> arguments = {"transfer",
                                          source + ":" + source_path,
                                          destination + ":" + destination_path,
                                          "--no-recursive",
                                          "--submission-id",
                                          submission,
                                          "--sync-level",
                                          "checksum",
                                          "--verify-checksum",
                                          "--external-checksum",
                                          text::ascii_lower(checksum.as_string()),
                                          "--checksum-algorithm",
                                          "SHA256",
                                          "--notify",
                                          "off"};
    const Json* encrypt = document.find("encrypt_data");
    // Encryption is requested only for a boolean true; an absent member or one of another type
    // adds no flag.
    if (encrypt && encrypt->is_bool() && encrypt->as_bool()) arguments.emplace_back("--encrypt-data");
    arguments.emplace_back("--format");
    arguments.emplace_back("json");
    Json answer = run_json(arguments);
    if (!answer.is_object()) throw GlobusTransferError("Globus submission response is not an object");
    return answer;
}

Json GlobusCliClient::get_task(std::string_view task_id) const {
    // A malformed id throws here, before a command is started.
    const std::string id = Uuid::parse_or_throw(task_id).str();
    Json answer;
    try {
        answer = run_json({"task", "show", id, "--format", "json"});
    } catch (const CliCommandFailed& e) {
        // Only a reported 404 means the task is unknown. Other failures are rethrown unchanged, so
        // a passing fault is not mistaken for a task that will never run.
        if (reports_not_found(e.stderr_text())) throw GlobusTaskNotFoundError(e.what());
        throw;
    }
    if (!answer.is_object()) throw GlobusTransferError("Globus task response is not an object");
    return answer;
}

std::vector<Json> GlobusCliClient::successful_transfers(std::string_view task_id) const {
    // Unlike get_task, an unknown task is not singled out here: it surfaces as the general command
    // failure.
    const std::string id = Uuid::parse_or_throw(task_id).str();
    Json answer = run_json({"task", "show", id, "--successful-transfers", "--format", "json"});
    if (answer.is_object()) {
        const Json* data = answer.find("DATA");
        // Accepts an object wrapping the list in DATA as well as a bare array; an object without
        // DATA counts as no transfers. The conditional yields a temporary copy, which matters
        // because data points into the very value being replaced.
        answer = data ? *data : Json::array();
    }
    if (!answer.is_array()) throw GlobusTransferError("Globus successful-transfer response is invalid");
    std::vector<Json> items;
    for (const Json& item : answer.as_array()) {
        // One item that is not an object fails the whole call, so callers never get a partial
        // list.
        if (!item.is_object()) throw GlobusTransferError("Globus successful-transfer item is invalid");
        items.push_back(item);
    }
    return items;
}

}  // namespace quvela::compute::globus
