/*
 * Drives Jobs through the Kubernetes API: checks a profile, creates a Job once, reads its state,
 * turns its state and Pod logs into numbered events, cancels it and cleans up. Blocking calls are
 * offloaded from the coroutines, and failures are kept as values so that an expected status can
 * choose the next step. Two records tie the methods together: a ConfigMap written before a
 * cancelled Job is deleted, by which a later reading knows the cancellation, and in-memory marks
 * of the log lines already numbered, which keep event numbers steady from poll to poll and are
 * dropped at cleanup.
 */
#include "compute/kubernetes/gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>

#include "core/async.hpp"
#include "core/async_join.hpp"
#include "compute/managed/managed_core.hpp"
#include "compute/kubernetes/manifest.hpp"
#include "core/digest.hpp"
#include "domain/state_machine.hpp"
#include "https/client.hpp"
#include "core/text.hpp"

namespace quvela::compute::kubernetes {

// An empty group is the core API group, and an empty subresource means the resource itself.
// discover() names a refused entry by its index in this table, so its answers must keep this
// order.
const AccessCheck REQUIRED_ACCESS[15] = {
    {"batch", "jobs", "create", "", "create jobs"},
    {"batch", "jobs", "get", "", "get jobs"},
    {"batch", "jobs", "delete", "", "delete jobs"},
    {"", "pods", "create", "", "create pods"},
    {"", "pods", "get", "", "get pods"},
    {"", "pods", "list", "", "list pods"},
    {"", "pods", "delete", "", "delete pods"},
    {"", "pods", "create", "exec", "create pods/exec"},
    // Servers before 1.35 authorise the exec channel's WebSocket upgrade, a
    // GET, as get; later ones ask create as well.
    {"", "pods", "get", "exec", "get pods/exec"},
    {"", "pods", "get", "log", "get pods/log"},
    {"", "persistentvolumeclaims", "get", "", "get persistentvolumeclaims"},
    {"", "configmaps", "create", "", "create configmaps"},
    {"", "configmaps", "get", "", "get configmaps"},
    {"", "configmaps", "delete", "", "delete configmaps"},
    {"", "events", "list", "", "list events"},
};

namespace {

ApiCall api_get(std::string path, std::vector<std::pair<std::string, std::string>> query = {}) {
    ApiCall call;
    call.path = std::move(path);
    call.query = std::move(query);
    return call;
}

// `repeat` says whether the client may send the call again by itself. The method decides by
// default; callers override it where that would be wrong, with never for creating a Job and safe
// for access reviews and the cancel marker.
ApiCall api_write(std::string method, std::string path, std::optional<Json> body,
                  https::Repeat repeat = https::Repeat::by_method) {
    ApiCall call;
    call.method = std::move(method);
    call.path = std::move(path);
    call.body = std::move(body);
    call.repeat = repeat;
    return call;
}

// A missing value, one of another type and an empty string all give "", so callers cannot tell
// them apart and treat each as absent.
std::string text_at(const Json& object, std::initializer_list<std::string_view> path) {
    const Json* value = _field(object, path);
    return value && value->is_string() ? value->as_string() : std::string();
}

// Kubernetes leaves counts of zero out of a status, so a missing count reads as 0.
std::int64_t count_at(const Json& object, std::initializer_list<std::string_view> path) {
    const Json* value = _field(object, path);
    return value && value->is_int64() ? value->as_int64() : 0;
}

// Returns a reference into `object`, or to one shared empty array, so that callers can loop
// without a check. `object` has to outlive the use of it.
const JsonArray& array_at(const Json& object, std::initializer_list<std::string_view> path) {
    static const JsonArray EMPTY;
    const Json* value = _field(object, path);
    return value && value->is_array() ? value->as_array() : EMPTY;
}

// Rethrowing is the way to reach the exception behind the pointer, which must not be null. An
// error that carries no HTTP status, such as a broken connection, matches none of the statuses.
bool has_status(const std::exception_ptr& failure, std::initializer_list<long> statuses) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        const auto status = api_status(error);
        return status && std::find(statuses.begin(), statuses.end(), *status) != statuses.end();
    } catch (...) {
        return false;
    }
}

// What one offloaded call gave: its value, or its failure, which the caller
// judges by its status.
template <class T>
struct Attempt {
    // After attempt() exactly one of the two is set.
    std::optional<T> value;
    std::exception_ptr failure;
    bool failed_with(std::initializer_list<long> statuses) const { return failure && has_status(failure, statuses); }
    // Rethrows a failure with any other status (or none).
    void pass_on_unless(std::initializer_list<long> statuses) const {
        if (failure && !has_status(failure, statuses)) std::rethrow_exception(failure);
    }
};

template <class F>
asio::awaitable<Attempt<std::invoke_result_t<F&>>> attempt(F work) {
    Attempt<std::invoke_result_t<F&>> out;
    try {
        out.value = co_await offload(std::move(work));
    } catch (const std::exception&) {
        // Kept instead of handled on the spot because a coroutine may not await inside a catch
        // block, and callers often answer a failure with another request.
        out.failure = std::current_exception();
    }
    co_return out;
}

// A copy of `object` with `key` set to `value` (in place, or appended).
Json with_member(const Json& object, std::string_view key, Json value) {
    // A value that is not an object counts as an empty one, so the result is always an object.
    JsonObject members = object.is_object() ? object.as_object() : JsonObject{};
    for (auto& member : members)
        if (member.first == key) {
            member.second = std::move(value);
            return Json(std::move(members));
        }
    members.emplace_back(std::string(key), std::move(value));
    return Json(std::move(members));
}

std::string cut_message(const std::string& message) {
    return std::string(text::cut(message, KUBERNETES_MESSAGE_LIMIT));
}

std::string event_text(const KubernetesJobSnapshot& snapshot, const std::string& message) {
    // Each state read() reports has a provider state, so an event without a message still says
    // something, such as "Kubernetes state: Pending".
    return message.empty() ? "Kubernetes state: " + snapshot.provider_state : message;
}

// A Job's Pods by the label its controller gives them.
ApiCall pods_of_job(const std::string& namespace_, const std::string& job) {
    return api_get(api_path({"namespaces", namespace_, "pods"}), {{"labelSelector", "job-name=" + job}});
}

Json delete_options(bool immediately) {
    // Foreground deletion keeps the Job, marked with a deletion timestamp, until its Pods are
    // gone. read() relies on that mark to report a cancelled Job as "Deleting".
    JsonObject options{{"propagationPolicy", Json("Foreground")}};
    if (immediately) options.emplace_back("gracePeriodSeconds", Json(0));
    return Json(std::move(options));
}

// Nanoseconds of a log line's timestamp, for finding lines again after a
// rotation (microseconds alone may tie).
std::optional<std::int64_t> timestamp_nanos(std::string_view line) {
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string stamp(line.substr(0, blank));
    const auto parsed = parse_rfc3339(stamp);
    if (!parsed) return std::nullopt;
    // Collects the seventh to ninth decimals, which microseconds cannot hold. Trailing zeros may
    // have been left off, so the value is scaled up afterwards: ".123456789" gives 789, ".1234567"
    // gives 7 and then 700, and ".5" gives 0.
    std::int64_t below_micro = 0;
    if (const auto dot = stamp.find('.'); dot != std::string::npos) {
        std::size_t digits = 0;
        for (std::size_t i = dot + 1; i < stamp.size() && text::is_ascii_digit(stamp[i]); ++i, ++digits)
            if (digits >= 6 && digits < 9) below_micro = below_micro * 10 + (stamp[i] - '0');
        for (std::size_t d = std::clamp<std::size_t>(digits, 6, 9); d < 9; ++d) below_micro *= 10;
    }
    return parsed->micros() * 1000 + below_micro;
}

BackendEvent log_event(std::string_view line, std::uint64_t sequence, const std::string& job, const Time& now) {
    BackendEvent event;
    event.sequence = Nat(sequence);
    event.provider_job_id = job;
    // Kubernetes returns a container's two output streams as one log, so every line is reported as
    // standard output.
    event.kind = BackendEventKind::stdout_text;
    // Stands where the line brings no readable timestamp of its own.
    event.created_at = now;
    std::string_view message = line;
    if (const auto blank = line.find(' '); blank != std::string_view::npos) {
        if (auto stamp = parse_rfc3339(std::string(line.substr(0, blank)))) event.created_at = *stamp;
        message = line.substr(blank + 1);
    }
    event.message = cloud::cut_log_message(message);
    return event;
}

struct PodNumbering {
    std::vector<BackendEvent> events;
    // What the caller stores for the next poll: `counted` is the highest ordinal given out in this
    // Pod, `shift` the number of ordinals before the current file's first line, and `newest` the
    // timestamp of its last line.
    KubernetesSdkGateway::PodLogMark mark;
};

// Numbers one Pod's log lines on from `base` (the lines of the Pods before
// it) and the mark of what was numbered before, and collects up to `room`
// events above the cursor.
PodNumbering number_pod_log(const std::string& text, const std::optional<KubernetesSdkGateway::PodLogMark>& mark,
                            std::uint64_t base, std::uint64_t cursor_ordinal, bool last_pod, std::size_t room,
                            const std::string& job, const std::string& pod, const Nat& cursor, const Time& now) {
    const std::vector<std::string_view> lines = split_lines(text);
    // The timestamp in force at line i: its own, else the line's before it
    // (a line split at a boundary other than LF has none of its own).
    auto stamp_at = [&](std::size_t i) -> std::optional<std::int64_t> {
        for (std::size_t j = i + 1; j-- > 0;)
            if (auto nanos = timestamp_nanos(lines[j])) return nanos;
        return std::nullopt;
    };
    PodNumbering out;
    // Line i of the current file has the ordinal base + shift + i + 1.
    std::uint64_t shift = 0;
    if (!mark) {
        // Only the last Pod can be judged this way: for an earlier one, a cursor beyond its lines
        // is normal, since it may have counted lines of later Pods.
        if (last_pod && cursor_ordinal > base + lines.size()) {
            // Fewer lines than the cursor has seen and nothing numbered by
            // this process (it restarted): the log was rotated away. Its
            // current lines are numbered on above the cursor, repeats rather
            // than losses, behind a warning.
            shift = cursor_ordinal - base + 1;
            if (KUBERNETES_LOG_SEQUENCE_BASE + cursor_ordinal + 1 >= KUBERNETES_TERMINAL_SEQUENCE)
                throw RuntimeError("Kubernetes log exceeds the cursor namespace");
            BackendEvent warning;
            warning.sequence = Nat(KUBERNETES_LOG_SEQUENCE_BASE + cursor_ordinal + 1);
            warning.provider_job_id = job;
            warning.kind = BackendEventKind::warning;
            warning.created_at = now;
            warning.message = "Kubernetes log of Pod " + pod +
                              " holds fewer lines than were already received (the kubelet rotated it); its "
                              "current lines follow and may repeat earlier ones.";
            if (room > 0) out.events.push_back(std::move(warning));
        }
    } else {
        shift = mark->shift;
        // How many lines the file had at the last reading: 12 counted with a shift of 2 are 10.
        // The minimum keeps the unsigned subtraction from wrapping.
        const std::uint64_t in_file = mark->counted - std::min(mark->counted, mark->shift);
        // The file is taken for the one read before when it has not become shorter and the line
        // that was last then still has the same timestamp. If it had no lines then, whatever is
        // there now simply follows.
        const bool same_file = lines.size() >= in_file &&
                               (in_file == 0 || !mark->newest || stamp_at(in_file - 1) == mark->newest);
        if (!same_file && mark->newest) {
            // Rotated: the newest file begins with the last few lines
            // numbered (known by their timestamps), or after them.
            std::uint64_t seen = 0;
            // Counts the leading lines that are not newer than the last one numbered; a line
            // without any timestamp before it counts as known too.
            while (seen < lines.size()) {
                const auto nanos = stamp_at(seen);
                if (nanos && *nanos > *mark->newest) break;
                ++seen;
            }
            // With 12 lines counted and a new file whose first 2 lines are known, the shift is 10:
            // those two keep 11 and 12, and the third gets 13. If more lines look known than were
            // ever counted, the old shift stays, as the subtraction would wrap.
            if (seen <= mark->counted) shift = mark->counted - seen;
        }
    }
    for (std::size_t i = 0; i < lines.size() && out.events.size() < room; ++i) {
        const std::uint64_t sequence = KUBERNETES_LOG_SEQUENCE_BASE + base + shift + i + 1;
        // The terminal event must have the highest number of all, so a log line may not reach it.
        if (sequence >= KUBERNETES_TERMINAL_SEQUENCE) throw RuntimeError("Kubernetes log exceeds the cursor namespace");
        // Lines at or below the cursor were received before. They are skipped without using up
        // room, so a long log still advances at every poll.
        if (Nat(sequence) <= cursor) continue;
        out.events.push_back(log_event(lines[i], sequence, job, now));
    }
    // Counts all the lines in the file, including those that found no room. Numbers do not depend
    // on what was delivered, so the next poll picks the rest up by the cursor.
    out.mark.counted = shift + lines.size();
    out.mark.shift = shift;
    out.mark.newest = lines.empty() ? std::nullopt : stamp_at(lines.size() - 1);
    // A file found empty just after a rotation keeps the old timestamp. With 12 lines counted its
    // shift becomes 12, so the first line to appear is number 13.
    if (!out.mark.newest && mark) out.mark.newest = mark->newest;
    return out;
}

// Every offloaded call at once; the values in the calls' order, or the first
// failure to arrive.
asio::awaitable<std::vector<Json>> offload_all(std::vector<std::function<Json()>> calls) {
    auto executor = co_await asio::this_coro::executor;
    using Operation = decltype(asio::co_spawn(executor, offload(std::function<Json()>()), asio::deferred));
    std::vector<Operation> operations;
    operations.reserve(calls.size());
    // A deferred operation does not run yet; all of them start together when the group below is
    // awaited.
    for (auto& call : calls) operations.push_back(asio::co_spawn(executor, offload(std::move(call)), asio::deferred));
    // Waits for every call even when one has failed, so none is still running when this returns or
    // throws.
    auto [order, failures, values] = co_await asio::experimental::make_parallel_group(std::move(operations))
                                         .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // `order` lists the calls as they completed, which makes the failure thrown the earliest one,
    // while `values` stays in the order of `calls`.
    for (const std::size_t index : order)
        if (failures[index]) std::rethrow_exception(failures[index]);
    co_return std::move(values);
}

}  // namespace

// Reasons that list_events() reports as a warning while the Job is queued. A Pod waiting for any
// other reason stays queued without one.
bool persistent_waiting_reason(std::string_view reason) {
    return reason == "ErrImagePull" || reason == "ImagePullBackOff" || reason == "CreateContainerConfigError" ||
           reason == "InvalidImageName";
}

// Gives a pointer into `object`, valid only as long as that lives, or null at the first step that
// is missing or not an object. An empty path gives `object` itself.
const Json* _field(const Json& object, std::initializer_list<std::string_view> path) {
    const Json* at = &object;
    for (const std::string_view name : path) {
        if (!at->is_object()) return nullptr;
        at = at->find(name);
        if (!at) return nullptr;
    }
    return at;
}

// An error without an HTTP status compares unequal to any number, so it is neither a conflict nor
// a missing object.
bool _is_conflict(const std::exception& error) { return api_status(error) == 409; }
bool _is_not_found(const std::exception& error) { return api_status(error) == 404; }

std::string _condition_message(const Json& job_status) {
    const JsonArray& conditions = array_at(job_status, {"conditions"});
    // Searches from the last condition back. Within one condition the message is preferred to the
    // reason, but a reason in a later condition wins over a message in an earlier one.
    for (auto it = conditions.rbegin(); it != conditions.rend(); ++it) {
        if (std::string message = text_at(*it, {"message"}); !message.empty()) return message;
        if (std::string reason = text_at(*it, {"reason"}); !reason.empty()) return reason;
    }
    return {};
}

bool has_condition(const Json& job_status, std::string_view type) {
    for (const Json& condition : array_at(job_status, {"conditions"}))
        if (text_at(condition, {"type"}) == type && text_at(condition, {"status"}) == "True") return true;
    return false;
}

// Cancelling, reading and cleaning up each work the name out anew from the Job's name, so the
// result must stay the same for a Job that has a marker already. The prefix followed by "abc"
// gives "quvela-cancel-abc"; a name without the prefix is used whole.
std::string cancel_marker_name(std::string_view job_name) {
    if (job_name.starts_with(JOB_NAME_PREFIX)) job_name.remove_prefix(JOB_NAME_PREFIX.size());
    return "quvela-cancel-" + std::string(job_name);
}

// Returns views into `text`, which has to outlive them. An empty line in the middle counts, but a
// boundary at the very end adds none: "a\n\nb\n" gives "a", "" and "b". Log numbering counts these
// lines, so a change in what ends a line would move the numbers of events already sent.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t width = 0;  // of the boundary at i
        if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
            width = 1;
        } else if (c == '\r') {
            // A carriage return and line feed together are one boundary; taken singly they would
            // add an empty line.
            width = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            width = 2;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            width = 3;
        }
        if (width == 0) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(begin, i - begin));
        i += width;
        begin = i;
    }
    if (begin < text.size()) lines.push_back(text.substr(begin));
    return lines;
}

KubernetesSdkGateway::KubernetesSdkGateway(std::shared_ptr<KubernetesClientFactory> clients, Clock now)
    : clients_(std::move(clients)), now_(std::move(now)) {}

// Callers pass the Job's name, a newline and the Pod's name as `pod`. The newlines keep the parts
// apart, so the keys of one Job share a prefix by which cleanup_job() finds them.
std::string KubernetesSdkGateway::mark_key(const KubernetesProfileConfig& config, const std::string& pod) const {
    return config.context.value_or("") + '\n' + config.namespace_ + '\n' + pod;
}

// ---- discovery ---------------------------------------------------------------

asio::awaitable<KubernetesDiscovery> KubernetesSdkGateway::discover(KubernetesProfileConfig config) {
    auto core = clients_->core(config);
    auto version = clients_->version(config);
    auto authorization = clients_->authorization(config);
    const std::string ns = config.namespace_;
    const std::string claim = config.persistent_volume_claim;
    auto namespace_work = [core, ns] { return core->call(api_get(api_path({"namespaces", ns}))); };
    auto claim_work = [core, ns, claim] {
        return core->call(api_get(api_path({"namespaces", ns, "persistentvolumeclaims", claim})));
    };
    auto version_work = [version] { return version->get_code(); };
    // The three requests run side by side. A namespace or claim that cannot be read ends the
    // discovery here, before any permission is asked about.
    auto [namespace_object, claim_object, version_info] =
        co_await offload_together(std::move(namespace_work), std::move(claim_work), std::move(version_work));

    if (text_at(namespace_object, {"metadata", "name"}) != ns)
        throw ValueError("Kubernetes returned an unexpected namespace");
    if (config.require_read_write_many) {
        // The claim's own spec is searched, and one entry of "ReadWriteMany" among its access
        // modes is enough.
        const JsonArray& modes = array_at(claim_object, {"spec", "accessModes"});
        if (std::find(modes.begin(), modes.end(), Json("ReadWriteMany")) == modes.end())
            throw ValueError("Kubernetes workspace PVC must advertise ReadWriteMany for remote transfer Pods");
    }

    std::vector<std::function<Json()>> reviews;
    for (const AccessCheck& check : REQUIRED_ACCESS) {
        JsonObject attributes{{"group", Json(std::string(check.group))},
                              {"resource", Json(std::string(check.resource))},
                              {"verb", Json(std::string(check.verb))},
                              {"namespace", Json(ns)}};
        if (!check.subresource.empty()) attributes.emplace_back("subresource", Json(std::string(check.subresource)));
        const Json review = Json::object({{"apiVersion", Json("authorization.k8s.io/v1")},
                                          {"kind", Json("SelfSubjectAccessReview")},
                                          {"spec", Json::object({{"resourceAttributes", Json(std::move(attributes))}})}});
        // A review changes nothing, so a lost reply may be asked again.
        reviews.emplace_back([authorization, review] {
            return authorization->call(
                api_write("POST", "/selfsubjectaccessreviews", review, https::Repeat::safe));
        });
    }
    const std::vector<Json> answers = co_await offload_all(std::move(reviews));
    std::vector<std::string> denied;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Json* allowed = _field(answers[i], {"status", "allowed"});
        // Only a clear true counts as permission: an answer without the field, or with something
        // other than a boolean, is taken as a refusal. All refusals are collected first, so the
        // error names every missing permission at once.
        if (!allowed || !allowed->is_bool() || !allowed->as_bool()) denied.emplace_back(REQUIRED_ACCESS[i].label);
    }
    if (!denied.empty())
        throw PermissionError("Kubernetes profile lacks required namespace permissions: " + text::join(denied, ", "));

    KubernetesDiscovery out;
    std::vector<std::string> accelerators;
    auto nodes_work = [core] {
        return core->call(api_get(api_path({"nodes"}), {{"limit", std::to_string(KUBERNETES_NODE_PAGE)}}));
    };
    const auto nodes = co_await attempt(std::move(nodes_work));
    // Nodes belong to the cluster, not to a namespace, so a role limited to the namespace may not
    // list them. That refusal only becomes a warning; other failures end the discovery.
    nodes.pass_on_unless({403});
    if (nodes.failure) {
        out.warnings.emplace_back(NODE_LISTING_WARNING);
        // Without the nodes nothing confirms the resource, so the configured name is reported as
        // it is, next to the warning.
        accelerators.push_back(config.gpu_resource);
    } else {
        bool gpu = false;
        for (const Json& node : array_at(*nodes.value, {"items"})) {
            if (std::string name = text_at(node, {"metadata", "name"}); !name.empty()) out.nodes.push_back(name);
            const Json* capacity = _field(node, {"status", "capacity"});
            // One node whose capacity names the configured resource is enough to report it.
            gpu = gpu || (capacity && capacity->is_object() && capacity->contains(config.gpu_resource));
        }
        std::sort(out.nodes.begin(), out.nodes.end());
        if (gpu) accelerators.push_back(config.gpu_resource);
    }
    std::sort(accelerators.begin(), accelerators.end());
    out.accelerators = std::move(accelerators);

    std::string server_version = text_at(version_info, {"gitVersion"});
    if (server_version.empty()) server_version = text_at(version_info, {"major"}) + "." + text_at(version_info, {"minor"});
    // Drops every leading "v": "v1.35.0" becomes "1.35.0". A text of nothing else is emptied, and
    // the next line turns it into "unknown", because the discovery record requires between 1 and
    // 255 characters.
    server_version.erase(0, server_version.find_first_not_of('v') == std::string::npos
                                ? server_version.size()
                                : server_version.find_first_not_of('v'));
    out.server_version = server_version.empty() ? "unknown" : std::string(text::cut(server_version, 255));
    co_return out;
}

// ---- create-or-verify --------------------------------------------------------

asio::awaitable<std::string> KubernetesSdkGateway::create_job(KubernetesProfileConfig config, Json manifest,
                                                              std::string idempotency_key) {
    const Json* metadata = _field(manifest, {"metadata"});
    if (!metadata || !metadata->is_object()) throw ValueError("Kubernetes Job manifest is missing metadata");
    const std::string name = text_at(*metadata, {"name"});
    if (text_at(*metadata, {"namespace"}) != config.namespace_)
        throw ValueError("Kubernetes Job namespace does not match the profile");
    // Taken from the manifest as it was passed in, before the annotations are added, so that a
    // repeat with the same manifest gives the same digest to compare.
    const std::string request_sha256 = _sha256_json(manifest);
    const std::string idempotency_sha256 = sha256_hex(idempotency_key);
    const Json* annotations = metadata->find("annotations");
    if (annotations && !annotations->is_object()) throw ValueError("Kubernetes Job annotations must be an object");
    // Annotations the manifest already has are kept; the two digests are added to them, or replace
    // entries of the same name.
    Json stamped = annotations ? *annotations : Json::object();
    stamped = with_member(stamped, REQUEST_DIGEST_ANNOTATION, Json(request_sha256));
    stamped = with_member(stamped, IDEMPOTENCY_DIGEST_ANNOTATION, Json(idempotency_sha256));
    const Json body = with_member(manifest, "metadata", with_member(*metadata, "annotations", stamped));

    auto batch = clients_->batch(config);
    auto create_work = [batch, path = api_path({"namespaces", config.namespace_, "jobs"}), body] {
        // The client may not send this again by itself: after a lost reply, the code below looks
        // for the Job by its name instead.
        return batch->call(api_write("POST", path, body, https::Repeat::never));
    };
    auto read_work = [batch, path = api_path({"namespaces", config.namespace_, "jobs", name})] {
        return batch->call(api_get(path));
    };
    // Both digests must match. The same key with another manifest, or the same manifest under
    // another key, is a different request, and its Job is not taken over.
    auto verify = [&](const Json& job) {
        if (text_at(job, {"metadata", "annotations", REQUEST_DIGEST_ANNOTATION}) != request_sha256 ||
            text_at(job, {"metadata", "annotations", IDEMPOTENCY_DIGEST_ANNOTATION}) != idempotency_sha256)
            throw ValueError("Kubernetes idempotent Job identity exists for a different request");
        return name;
    };

    const auto created = co_await attempt(std::move(create_work));
    if (created.value) {
        if (text_at(*created.value, {"metadata", "name"}) != name)
            throw ValueError("Kubernetes returned an unexpected Job name");
        co_return name;
    }
    // A conflict means the name is taken, either by an earlier try of this same request or by
    // something else; the digests on the existing Job decide which.
    if (created.failed_with({409})) co_return verify(co_await offload(std::move(read_work)));
    // The outcome is unknown: the Job may exist though the answer was lost.
    const auto found = co_await attempt(std::move(read_work));
    // The creation's failure is the one passed on, not the lookup's: if creating was refused with
    // 403 and the Job is then not found, the caller sees the 403.
    if (!found.value) std::rethrow_exception(created.failure);
    co_return verify(*found.value);
}

// ---- state -------------------------------------------------------------------

asio::awaitable<KubernetesSdkGateway::Reading> KubernetesSdkGateway::read(const KubernetesProfileConfig& config,
                                                                           const std::string& name) {
    auto batch = clients_->batch(config);
    auto core = clients_->core(config);
    const std::string ns = config.namespace_;
    auto job_work = [batch, path = api_path({"namespaces", ns, "jobs", name})] { return batch->call(api_get(path)); };
    Reading out;
    out.snapshot.provider_job_id = name;
    const auto read_back = co_await attempt(std::move(job_work));
    // Only a missing Job is looked into further. Any other failure says nothing about the Job's
    // state and goes to the caller.
    read_back.pass_on_unless({404});
    if (read_back.failure) {
        auto marker_work = [core, ns, marker = cancel_marker_name(name)] {
            return core->call(api_get(api_path({"namespaces", ns, "configmaps", marker})));
        };
        const auto marker = co_await attempt(std::move(marker_work));
        marker.pass_on_unless({404});
        // No Job and no marker: nothing here cancelled it, so the original "not found" is passed
        // on instead of a made-up state.
        if (!marker.value) std::rethrow_exception(read_back.failure);
        out.snapshot.state = JobState::canceled;
        out.snapshot.provider_state = "Deleted";
        out.snapshot.message = "Kubernetes Job deleted after cancellation request.";
        co_return out;
    }

    const Json* job_status = _field(*read_back.value, {"status"});
    const Json status = job_status ? *job_status : Json::object();
    // The controller's verdict comes before its counts: a Job that never got
    // a Pod (refused by a quota, say) fails at its deadline with every count
    // 0.
    const bool complete = has_condition(status, "Complete");
    const bool failed_condition = has_condition(status, "Failed");
    // A canceled Job under foreground deletion lives on until its Pods are
    // gone, and the Pod that the deletion stopped counts as failed meanwhile.
    // One that had completed before keeps its success.
    if (!complete && !text_at(*read_back.value, {"metadata", "deletionTimestamp"}).empty()) {
        auto marker_work = [core, ns, marker = cancel_marker_name(name)] {
            return core->call(api_get(api_path({"namespaces", ns, "configmaps", marker})));
        };
        const auto marker = co_await attempt(std::move(marker_work));
        marker.pass_on_unless({404});
        // Without a marker, someone else is deleting the Job, and its state is then worked out
        // from its conditions and counts as usual.
        if (marker.value) {
            out.snapshot.state = JobState::canceled;
            out.snapshot.provider_state = "Deleting";
            out.snapshot.message = "Kubernetes Job is being deleted after cancellation request.";
            co_return out;
        }
    }
    // The order of these three settles mixed counts when there is no condition: 1 succeeded with 1
    // failed is a success, and 1 failed with 1 active is a failure. At most one of them is true.
    const bool succeeded = complete || (!failed_condition && count_at(status, {"succeeded"}) > 0);
    const bool failed = !succeeded && (failed_condition || count_at(status, {"failed"}) > 0);
    const bool active = !succeeded && !failed && count_at(status, {"active"}) > 0;
    std::string pod_message;
    // A Job with none of these has no Pod worth asking about; `pods` then stays unset, and
    // pod_log_events() fetches the list itself if it needs one.
    if (succeeded || failed || active) {
        auto pods_work = [core, call = pods_of_job(config.namespace_, name)] { return core->call(call); };
        out.pods = co_await offload(std::move(pods_work));
        const JsonArray& items = array_at(*out.pods, {"items"});
        bool found = false;
        bool started = false;
        // Goes from the last listed Pod back and, for a finished Job, takes the exit code and
        // message from the first terminated container it meets.
        for (auto pod = items.rbegin(); pod != items.rend(); ++pod) {
            for (const Json& container : array_at(*pod, {"status", "containerStatuses"})) {
                const Json* terminated = _field(container, {"state", "terminated"});
                // A container that has already ended counts as started too, so a Job between two
                // Pods does not fall back to queued.
                started = started || _field(container, {"state", "running"}) || terminated;
                if (const Json* waiting = _field(container, {"state", "waiting"});
                    waiting && out.waiting_reason.empty()) {
                    // The first reason found is kept. For an active Job it also becomes the
                    // message, as in "ImagePullBackOff: " followed by the detail.
                    out.waiting_reason = text_at(*waiting, {"reason"});
                    const std::string detail = text_at(*waiting, {"message"});
                    if (active) pod_message = detail.empty() ? out.waiting_reason : out.waiting_reason + ": " + detail;
                }
                if (!terminated || found || active) continue;
                found = true;
                if (const Json* code = terminated->find("exitCode"); code && code->is_int64())
                    out.snapshot.exit_code = code->as_int64();
                pod_message = text_at(*terminated, {"message"});
                if (pod_message.empty()) pod_message = text_at(*terminated, {"reason"});
            }
        }
        if (succeeded) {
            out.snapshot.state = JobState::succeeded;
            out.snapshot.provider_state = "Complete";
            // A completed Job whose Pods are gone, or show no exit code, still succeeded, so 0 is
            // reported.
            if (!out.snapshot.exit_code) out.snapshot.exit_code = 0;
        } else if (failed) {
            out.snapshot.state = JobState::failed;
            out.snapshot.provider_state = "Failed";
        } else if (started) {
            out.snapshot.state = JobState::running;
            out.snapshot.provider_state = "Active";
            // One container may wait while another runs. The Job counts as running then, and the
            // reason for waiting would only mislead.
            pod_message.clear();
            out.waiting_reason.clear();
        } else {
            // Active but no container has started (an image being pulled, no
            // node that fits): still queued, with the reason it waits.
            out.snapshot.state = JobState::queued;
            out.snapshot.provider_state = "Pending";
        }
    } else {
        out.snapshot.state = JobState::queued;
        out.snapshot.provider_state = "Pending";
    }
    if (!succeeded && !failed) out.snapshot.exit_code.reset();
    // While queued, what the Pod waits for says most. Otherwise the Job's condition comes first,
    // since it can explain an end that no container knows of, such as a missed deadline; the
    // container's message fills in when there is none.
    std::string message = out.snapshot.state == JobState::queued && !pod_message.empty() ? pod_message
                                                                                          : _condition_message(status);
    if (message.empty()) message = pod_message;
    out.snapshot.message = cut_message(message);
    co_return out;
}

asio::awaitable<KubernetesJobSnapshot> KubernetesSdkGateway::read_job(KubernetesProfileConfig config,
                                                                      std::string provider_job_id) {
    co_return (co_await read(config, provider_job_id)).snapshot;
}

// ---- events ------------------------------------------------------------------

asio::awaitable<std::vector<BackendEvent>> KubernetesSdkGateway::list_events(KubernetesProfileConfig config,
                                                                             std::string provider_job_id, Nat cursor) {
    const Reading reading = co_await read(config, provider_job_id);
    const KubernetesJobSnapshot& snapshot = reading.snapshot;
    // Each state has a fixed number, so a repeated poll makes the same event again and the cursor
    // filters it out. The terminal number stands for succeeded, failed and canceled alike.
    std::uint64_t state_sequence = KUBERNETES_TERMINAL_SEQUENCE;
    if (snapshot.state == JobState::queued) {
        state_sequence = KUBERNETES_QUEUED_SEQUENCE;
    } else if (snapshot.state == JobState::running) {
        // After the warning of a Pod that could not start, the running state
        // must still lie above the cursor.
        const bool warned = cursor >= Nat(KUBERNETES_WAITING_WARNING_SEQUENCE) &&
                            cursor < Nat(KUBERNETES_LOG_SEQUENCE_BASE);
        state_sequence = warned ? KUBERNETES_LATE_RUNNING_SEQUENCE : KUBERNETES_RUNNING_SEQUENCE;
    }

    std::string message = snapshot.message;
    auto core = clients_->core(config);
    auto events_work = [core, ns = config.namespace_, provider_job_id] {
        return core->call(
            api_get(api_path({"namespaces", ns, "events"}),
                    {{"fieldSelector", "involvedObject.kind=Job,involvedObject.name=" + provider_job_id}}));
    };
    const auto events = co_await attempt(std::move(events_work));
    // Cluster events only supply a better message, so without permission to list them the
    // snapshot's own message is used.
    events.pass_on_unless({403});
    if (events.value) {
        const JsonArray& items = array_at(*events.value, {"items"});
        if (!items.empty())
            if (std::string last = text_at(items.back(), {"message"}); !last.empty()) message = last;
    }

    auto state_event = [&](std::uint64_t sequence) {
        BackendEvent event;
        event.sequence = Nat(sequence);
        event.provider_job_id = provider_job_id;
        event.kind = BackendEventKind::state;
        event.state = snapshot.state;
        event.message = cut_message(event_text(snapshot, message));
        event.created_at = now_();
        return event;
    };
    std::vector<BackendEvent> out;
    if (state_sequence < KUBERNETES_TERMINAL_SEQUENCE && Nat(state_sequence) > cursor)
        out.push_back(state_event(state_sequence));
    // The fixed number makes this warning appear once: when the cursor has passed it, later polls
    // of the same stuck Pod leave it out.
    if (snapshot.state == JobState::queued && persistent_waiting_reason(reading.waiting_reason) &&
        Nat(KUBERNETES_WAITING_WARNING_SEQUENCE) > cursor) {
        BackendEvent warning;
        warning.sequence = Nat(KUBERNETES_WAITING_WARNING_SEQUENCE);
        warning.provider_job_id = provider_job_id;
        warning.kind = BackendEventKind::warning;
        warning.message = cut_message("Kubernetes Pod cannot start: " + snapshot.message);
        warning.created_at = now_();
        out.push_back(std::move(warning));
    }
    // Hands over the Pods that the reading has already listed, which saves a second request.
    LogRead logs = co_await pod_log_events(config, provider_job_id, cursor, reading.pods);
    for (auto& event : logs.events) out.push_back(std::move(event));
    // Sent only when no log lines are left over. Once the cursor stands at this number
    // pod_log_events() returns nothing, so an earlier terminal event would lose the remaining
    // lines.
    if (state_sequence == KUBERNETES_TERMINAL_SEQUENCE && Nat(state_sequence) > cursor && logs.exhausted)
        out.push_back(state_event(KUBERNETES_TERMINAL_SEQUENCE));
    co_return out;
}

asio::awaitable<KubernetesSdkGateway::LogRead> KubernetesSdkGateway::pod_log_events(
    const KubernetesProfileConfig& config, const std::string& name, const Nat& cursor, std::optional<Json> pods) {
    LogRead out;
    if (cursor >= Nat(KUBERNETES_TERMINAL_SEQUENCE)) co_return out;
    // Turns the cursor into a count of lines: 7 above the log base is ordinal 7, and anything at
    // or below the base is 0. The cursor is below the terminal number here, so it fits in 64 bits.
    const std::uint64_t cursor_ordinal =
        cursor > Nat(KUBERNETES_LOG_SEQUENCE_BASE) ? *cursor.to_uint64() - KUBERNETES_LOG_SEQUENCE_BASE : 0;
    auto core = clients_->core(config);
    if (!pods) {
        auto pods_work = [core, call = pods_of_job(config.namespace_, name)] { return core->call(call); };
        pods = co_await offload(std::move(pods_work));
    }
    struct Listed {
        std::int64_t created;
        std::string name;
    };
    std::vector<Listed> listed;
    for (const Json& pod : array_at(*pods, {"items"})) {
        std::string pod_name = text_at(pod, {"metadata", "name"});
        if (pod_name.empty()) continue;
        const auto created = parse_rfc3339(text_at(pod, {"metadata", "creationTimestamp"}));
        // A Pod without a readable creation time sorts before all others.
        listed.push_back({created ? created->micros() : std::numeric_limits<std::int64_t>::min(), std::move(pod_name)});
    }
    // The order must come out the same at every poll, because each Pod's numbers start after the
    // lines of those before it. Names break ties, and the Pod of a later try goes to the end.
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        return a.created != b.created ? a.created < b.created : a.name < b.name;
    });

    // Lines counted in the Pods so far. After a first Pod with 10 lines, the 4 lines of the second
    // get the ordinals 11 to 14.
    std::uint64_t base = 0;
    for (std::size_t k = 0; k < listed.size(); ++k) {
        const std::string& pod = listed[k].name;
        const std::string key = mark_key(config, name + '\n' + pod);
        std::optional<PodLogMark> mark;
        if (auto found = marks_.find(key); found != marks_.end()) mark = found->second;
        // Cannot wrap, as the loop returns as soon as the limit is reached.
        const std::size_t room = KUBERNETES_LOG_EVENTS_PER_POLL - out.events.size();
        // The offloaded work gets copies and does not touch `marks_`, which is read before it and
        // written after it in the coroutine.
        auto work = [core, ns = config.namespace_, pod, mark, base, cursor_ordinal, last = k + 1 == listed.size(), room,
                     name, cursor, now = now_()] {
            ApiCall call = api_get(api_path({"namespaces", ns, "pods", pod, "log"}), {{"timestamps", "true"}});
            call.response_cap = KUBERNETES_LOG_CAP;
            const https::Response response = core->send(call);
            // The conversion comes before the splitting and numbering, so that event messages hold
            // valid text whatever bytes the container wrote.
            return number_pod_log(text::to_valid_utf8(response.body), mark, base, cursor_ordinal, last, room, name, pod,
                                  cursor, now);
        };
        auto numbered = co_await attempt(std::move(work));
        numbered.pass_on_unless({400, 403, 404});
        if (numbered.failure) {
            // Not started, not permitted, or already gone: what it had keeps
            // its numbers.
            if (mark) base += mark->counted;
            continue;
        }
        // Stored only after a successful read, so a failed one leaves the earlier mark in force.
        marks_[key] = numbered.value->mark;
        base += numbered.value->mark.counted;
        for (auto& event : numbered.value->events) out.events.push_back(std::move(event));
        if (out.events.size() >= KUBERNETES_LOG_EVENTS_PER_POLL) {
            // Also set when the last line just filled the poll. The next poll, with the cursor
            // moved on, then finds nothing more and lets the terminal event out.
            out.exhausted = false;
            co_return out;
        }
    }
    co_return out;
}

// ---- cancel and cleanup --------------------------------------------------------

asio::awaitable<bool> KubernetesSdkGateway::delete_job(const KubernetesProfileConfig& config, const std::string& name,
                                                       bool immediately) {
    auto batch = clients_->batch(config);
    auto work = [batch, path = api_path({"namespaces", config.namespace_, "jobs", name}), immediately] {
        return batch->call(api_write("DELETE", path, delete_options(immediately)));
    };
    const auto deleted = co_await attempt(std::move(work));
    // A Job that is already gone counts as deleted, so the call can be repeated. Every other
    // failure is thrown; the result is never false.
    deleted.pass_on_unless({404});
    co_return true;
}

asio::awaitable<bool> KubernetesSdkGateway::cancel_job(KubernetesProfileConfig config, std::string provider_job_id) {
    const KubernetesJobSnapshot snapshot = (co_await read(config, provider_job_id)).snapshot;
    // A Job that has ended gets no marker, so its own outcome stays what later readings report.
    if (is_terminal(snapshot.state)) co_return false;
    auto core = clients_->core(config);
    const Json marker = Json::object(
        {{"apiVersion", Json("v1")},
         {"kind", Json("ConfigMap")},
         {"metadata", Json::object({{"name", Json(cancel_marker_name(provider_job_id))},
                                    {"namespace", Json(config.namespace_)},
                                    {"labels", Json::object({{"app.kubernetes.io/name", Json("quvela")}})}})},
         {"data", Json::object({{"job", Json(provider_job_id)}, {"requested", Json("true")}})}});
    // Creating it again only meets the one there: safe to repeat.
    auto marker_work = [core, path = api_path({"namespaces", config.namespace_, "configmaps"}), marker] {
        return core->call(api_write("POST", path, marker, https::Repeat::safe));
    };
    // The marker has to exist before the deletion. Once the Job is gone, it is all that lets
    // read() report a cancellation instead of "not found".
    const auto marked = co_await attempt(std::move(marker_work));
    // A conflict means an earlier cancellation got as far as the marker; the deletion is still
    // sent, in case that one stopped in between.
    marked.pass_on_unless({409});
    co_await delete_job(config, provider_job_id, true);
    co_return true;
}

asio::awaitable<bool> KubernetesSdkGateway::cleanup_job(KubernetesProfileConfig config, std::string provider_job_id) {
    bool removed = false;
    try {
        // The Job goes first and the marker second. If this stops in between, the marker is still
        // there and the Job still reads as canceled.
        co_await delete_job(config, provider_job_id, false);
        auto core = clients_->core(config);
        auto work = [core, path = api_path(
                               {"namespaces", config.namespace_, "configmaps", cancel_marker_name(provider_job_id)})] {
            return core->call(api_write("DELETE", path, std::nullopt));
        };
        const auto deleted = co_await attempt(std::move(work));
        // A Job that was never cancelled has no marker, so "not found" counts as removed.
        removed = !deleted.failure || deleted.failed_with({404});
    } catch (const std::exception&) {
        // Failures become false instead of an exception, which leaves the cleanup open for another
        // try.
        removed = false;
    }
    // While the Job may still be there the marks are kept, since numbering its log further depends
    // on them.
    if (removed) {
        // The newline at the end limits this to one Job: "job-1" and a newline is no prefix of a
        // key for "job-10". The matching keys lie next to each other in the ordered map, so the
        // loop stops at the first that differs.
        const std::string prefix = mark_key(config, provider_job_id + '\n');
        for (auto it = marks_.lower_bound(prefix); it != marks_.end() && it->first.starts_with(prefix);)
            it = marks_.erase(it);
    }
    co_return removed;
}

}  // namespace quvela::compute::kubernetes
