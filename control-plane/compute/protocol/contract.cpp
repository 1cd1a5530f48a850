/*
 * Supplies the rules that the record schemas in contract_records.hpp name as field checks, and the
 * small shared behaviour of reports, event sinks, cursors and job environments. A check gets its
 * field by reference: validators throw ValueError and leave the value alone, while the redactors
 * overwrite it. Single events and batches both reach a sink through one batch callback.
 */
#include "compute/protocol/contract.hpp"

#include <set>
#include <string_view>

#include "core/guards.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"

namespace quvela::compute {

namespace checks {

void command_executable(std::string& value) { validate_process_text(value, "command executable", false); }

void command_arguments(std::vector<std::string>& values) {
    for (std::size_t i = 0; i < values.size(); ++i)
        validate_process_text(values[i], "command argument " + std::to_string(i));
}

namespace {
// Letters and numeric characters in the Unicode sense, and "_"; not starting
// with a digit.
bool is_environment_name(std::string_view name) {
    // Order matters: front() below needs at least one code point, and decode() is given only valid
    // UTF-8.
    if (name.empty() || !text::is_valid_utf8(name)) return false;
    const std::u32string cps = text::decode(name);
    // Covers digits beyond ASCII: "٣X" is refused, while "_X٣" passes because the digit is not
    // first.
    if (text::is_digit(cps.front())) return false;
    for (char32_t c : cps)
        if (c != U'_' && !text::is_alnum(c)) return false;
    return true;
}
}  // namespace

void command_environment(Json& value) {
    for (const auto& [name, entry] : value.as_object()) {
        if (!is_environment_name(name))
            throw ValueError("invalid environment variable name: '" + name + "'");
        validate_process_text(entry, "environment value " + name);
    }
    // Runs after the loop, so a malformed name or value is reported before a credential-like one.
    if (auto hit = domain::find_secret_key(value, "environment"))
        throw ValueError("credential-like environment field is forbidden: " + *hit);
}

void artifact_selection_names(std::vector<std::string>& values) {
    // The views point into `values`, which must not change while `seen` is in use. An empty list
    // passes here; the record's own check decides whether it is allowed.
    std::set<std::string_view> seen(values.begin(), values.end());
    if (values.size() > MAX_ARTIFACT_SELECTION_NAMES || seen.size() != values.size())
        throw ValueError("artifact selection names must be unique and bounded");
    for (const std::string& name : values) validate_portable_relative_path(name, "artifact selection name");
}

void redact_text(std::string& value) { value = redact_sensitive_text(value); }
void redact_json(Json& value) { value = redact_sensitive_value(value); }

}  // namespace checks

bool ValidationReport::ok() const {
    for (const ValidationIssue& issue : issues)
        if (issue.severity == IssueSeverity::error) return false;
    return true;
}

void ValidationReport::add_error(std::string code, std::string_view message, std::string_view field) {
    issues.push_back(ValidationIssue{IssueSeverity::error, std::move(code), std::string(text::cut(message, 4000)),
                                     std::string(text::cut(field, 512))});
}

asio::awaitable<void> EventSink::operator()(std::vector<BackendEvent> events) const {
    if (events.empty()) co_return;
    co_await batch_(std::move(events));
}

asio::awaitable<void> EventSink::operator()(BackendEvent event) const {
    // Filled by push_back because an initializer list would copy the event.
    std::vector<BackendEvent> one;
    one.push_back(std::move(event));
    co_await batch_(std::move(one));
}

EventSink::Batch EventSink::one_by_one(std::function<asio::awaitable<void>(BackendEvent)> each) {
    // The coroutine reads `each` from the closure, so the returned Batch must outlive the
    // awaitable. Events go one at a time, in order; a throw drops the rest.
    return [each = std::move(each)](std::vector<BackendEvent> events) -> asio::awaitable<void> {
        for (BackendEvent& event : events) co_await each(std::move(event));
    };
}

asio::awaitable<std::optional<Submission>> ComputeBackend::find_unrecorded_submission(Uuid, domain::ComputeProfile) {
    co_return std::nullopt;
}

Nat require_event_cursor(const Integer& cursor) {
    if (cursor.negative()) throw ValueError("event cursor cannot be negative");
    return Nat(cursor);
}

// {"A":"1","QUVELA_CPUS":"2"} with 8 cpus becomes {"A":"1","QUVELA_CPUS":"8"}; anything but an
// object counts as empty.
Json with_job_cpus(const Json& environment, std::int64_t cpus) {
    JsonObject entries;
    if (environment.is_object())
        for (const auto& [name, value] : environment.as_object())
            if (name != JOB_CPUS_VARIABLE) entries.emplace_back(name, value);
    entries.emplace_back(std::string(JOB_CPUS_VARIABLE), Json(std::to_string(cpus)));
    return Json(std::move(entries));
}

}  // namespace quvela::compute
