#include "compute/kubernetes/pvc_workspace.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "core/async.hpp"
#include "compute/kubernetes/manifest.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/fs_guards.hpp"
#include "core/text.hpp"
#include "portable/base64.hpp"
#include "transfer/archive.hpp"
#include "transfer/line_stream.hpp"
#include "transfer/transfer_io.hpp"

namespace quvela::compute::kubernetes {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t POD_NAME_DIGITS = 20;
constexpr std::size_t TRANSFER_KEY_DIGITS = 20;
constexpr std::int64_t STREAM_SIZE_LIMIT = transfer::MAX_ARCHIVE_BYTES;
constexpr const char* CONTAINER = "transfer";
constexpr const char* VOLUME = "workspace";
constexpr const char* SHA256_FAILURE = "completed transfer failed SHA-256 verification";
constexpr std::string_view DOWNLOAD_FAILURE = "Kubernetes PVC download helper failed: ";
// The helper's report of a selected name it cannot send.
constexpr std::string_view HELPER_REFUSAL = "Quvela PVC transfer failed (ValueError).";

std::string stage_text(const KubernetesStage& stage) { return stage.id.str(); }

std::string annotation(const Json& pod, std::string_view name) {
    const Json* metadata = pod.is_object() ? pod.find("metadata") : nullptr;
    const Json* annotations = metadata && metadata->is_object() ? metadata->find("annotations") : nullptr;
    const Json* value = annotations && annotations->is_object() ? annotations->find(name) : nullptr;
    return value && value->is_string() ? value->as_string() : std::string();
}

std::string phase_of(const Json& pod) {
    const Json* status = pod.is_object() ? pod.find("status") : nullptr;
    const Json* phase = status && status->is_object() ? status->find("phase") : nullptr;
    return phase && phase->is_string() ? phase->as_string() : std::string();
}

std::vector<std::string> helper_command(const KubernetesProfileConfig& config, std::vector<std::string> rest) {
    rest.insert(rest.begin(), config.transfer_helper_command);
    return rest;
}

bool says_ok(const std::string& text) { return text.find("\"ok\":true") != std::string::npos; }

// A private local directory removed with everything in it at the end.
class LocalTemporaryDirectory {
public:
    explicit LocalTemporaryDirectory(const std::string& prefix) {
        std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw FileError("cannot create a temporary directory");
        path_ = pattern;
    }
    ~LocalTemporaryDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The upload stream's lines, each one message on standard input.
class WebSocketWriter : public transfer::LineWriter {
public:
    WebSocketWriter(ExecSession& session, Duration timeout) : session_(session), timeout_(timeout) {}
    void write(std::string_view line) override {
        // A helper that has gone (it refused the header) is judged by what
        // it wrote; the rest is not sent.
        if (!gone_ && !session_.write_stdin(line, timeout_)) gone_ = true;
    }
    void flush() override {}

private:
    ExecSession& session_;
    Duration timeout_;
    bool gone_ = false;
};

std::vector<std::string> bundle_file_names(const fs::path& root) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink() || !it->is_regular_file()) continue;
        names.push_back(it->path().lexically_relative(root).generic_string());
    }
    return names;
}

}  // namespace

// ------------------------------------------------------------------ sink

ResumableArchiveSink::ResumableArchiveSink(fs::path archive, std::string source)
    : archive_(std::move(archive)), source_(std::move(source)) {}

// Lines are cut as the helper reads them (readline with a limit): at a line
// feed, or once the unfinished line has reached the limit, which is the
// header's limit until the header has been read. So the buffer never holds
// more than one line's limit, and each byte is looked at once however the
// stream is cut into pieces.
void ResumableArchiveSink::write(std::string_view text) {
    while (!text.empty()) {
        const std::size_t limit = journal_ ? transfer::DATA_LINE_LIMIT : transfer::HEADER_LINE_LIMIT + 1;
        const std::size_t room = limit - buffer_.size();
        const std::string_view part = text.substr(0, room);
        const std::size_t feed = part.find('\n');
        if (feed == std::string_view::npos && part.size() < room) {
            buffer_.append(part);
            return;
        }
        // A whole line with its line feed, or as much as the limit takes.
        const std::size_t taken = feed == std::string_view::npos ? part.size() : feed + 1;
        buffer_.append(part.substr(0, taken));
        text.remove_prefix(taken);
        // The helper refuses a header of more than its limit, line feed
        // included.
        if (!journal_ && !ended_ && buffer_.size() > transfer::HEADER_LINE_LIMIT)
            throw ValueError("PVC transfer stream header is invalid");
        const std::string whole = text::strip(buffer_);
        buffer_.clear();
        if (ended_) {
            if (!whole.empty()) throw ValueError("PVC transfer stream contains data after its terminator");
            continue;
        }
        line(whole);
    }
}

void ResumableArchiveSink::line(std::string_view text) {
    if (!journal_) {
        Json header;
        try {
            header = parse_json(text);
        } catch (const Error&) {
            throw ValueError("PVC transfer stream header is invalid");
        }
        const Json* version = header.is_object() ? header.find("schema_version") : nullptr;
        if (!version || !version->is_string() || version->as_string() != "1.0")
            throw ValueError("PVC transfer stream header is invalid");
        const Json* size = header.find("size");
        if (!size || !size->is_int64() || size->as_int64() < 0 || size->as_int64() > STREAM_SIZE_LIMIT)
            throw ValueError("PVC transfer stream size is invalid");
        const Json* sha = header.find("sha256");
        std::string digest = sha && sha->is_string() ? text::ascii_lower(sha->as_string()) : std::string();
        size_ = size->as_int64();
        journal_.emplace(archive_, ssh::TransferIdentity(source_, size_, std::move(digest)));
        const ssh::ResumeState resume = journal_->prepare();
        already_complete_ = resume.complete;
        local_offset_ = resume.complete ? size_ : resume.offset;
        return;
    }
    if (text == "END") {
        if (stream_offset_ != size_) throw ValueError("PVC transfer stream ended before its declared size");
        ended_ = true;
        return;
    }
    std::string chunk;
    if (!base64_decode_append(text, chunk)) throw ValueError("PVC transfer stream contains invalid base64");
    const std::int64_t length = static_cast<std::int64_t>(chunk.size());
    if (stream_offset_ + length > size_) throw ValueError("PVC transfer stream exceeds its declared size");
    const std::int64_t start = stream_offset_;
    stream_offset_ += length;
    if (already_complete_ || stream_offset_ <= local_offset_) return;
    const std::string_view rest = std::string_view(chunk).substr(static_cast<std::size_t>(local_offset_ - start));
    local_offset_ = journal_->append(local_offset_, rest);
    appended_ += static_cast<std::int64_t>(rest.size());
}

void ResumableArchiveSink::keep_received() const {
    if (journal_ && !already_complete_) journal_->record_partial();
}

fs::path ResumableArchiveSink::finish() {
    if (!buffer_.empty() || !ended_ || !journal_)
        throw ValueError("PVC transfer stream ended without a valid terminator");
    if (!already_complete_) journal_->finish();
    return archive_;
}

// ------------------------------------------------------------------ transfer

KubernetesExecPvcTransfer::KubernetesExecPvcTransfer(std::shared_ptr<KubernetesClientFactory> clients,
                                                     cloud::ManagedTiming timing)
    : clients_(std::move(clients)), timing_(std::move(timing)) {}

std::string KubernetesExecPvcTransfer::pod_name(const KubernetesStage& stage) {
    return "quvela-xfer-" + stage.id.hex().substr(0, POD_NAME_DIGITS);
}

Json KubernetesExecPvcTransfer::pod_manifest(const KubernetesProfileConfig& config, const KubernetesStage& stage) {
    JsonArray command;
    command.emplace_back(config.transfer_helper_command);
    command.emplace_back("serve");
    const Json container = Json::object({
        {"name", Json(CONTAINER)},
        {"image", Json(config.default_image)},
        {"imagePullPolicy", Json(std::string(domain::to_text(config.image_pull_policy)))},
        {"command", Json(std::move(command))},
        {"resources", Json::object({{"requests", Json::object({{"cpu", Json("100m")}, {"memory", Json("128Mi")}})},
                                    {"limits", Json::object({{"cpu", Json("1")}, {"memory", Json("1Gi")}})}})},
        {"securityContext", pod_security_context(config)},
        {"volumeMounts",
         Json::array({Json::object({{"name", Json(VOLUME)}, {"mountPath", Json(std::string(TRANSFER_MOUNT_ROOT))}})})},
    });
    JsonObject spec{
        {"automountServiceAccountToken", Json(false)},
        {"restartPolicy", Json("Never")},
        {"containers", Json::array({container})},
        {"volumes",
         Json::array({Json::object(
             {{"name", Json(VOLUME)},
              {"persistentVolumeClaim", Json::object({{"claimName", Json(config.persistent_volume_claim)}})}})})},
    };
    add_pod_placement(spec, config);
    return Json::object({
        {"apiVersion", Json("v1")},
        {"kind", Json("Pod")},
        {"metadata",
         Json::object(
             {{"name", Json(pod_name(stage))},
              {"labels", Json::object({{"app.kubernetes.io/name", Json("quvela")},
                                       {"app.kubernetes.io/component", Json("workspace-transfer")}})},
              {"annotations", Json::object({{"quvela/stage-id", Json(stage_text(stage))},
                                            {"quvela/manifest-sha256", Json(text::ascii_lower(stage.manifest_sha256))},
                                            {"quvela/pvc", Json(config.persistent_volume_claim)}})}})},
        {"spec", Json(std::move(spec))},
    });
}

std::string KubernetesExecPvcTransfer::selection_payload(const ArtifactSelection& selection) {
    JsonArray names;
    for (const std::string& name : selection.logical_names) names.emplace_back(name);
    const Json payload =
        Json::object({{"include_all", Json(selection.include_all)}, {"logical_names", Json(std::move(names))}});
    std::string text =
        base64_encode(write_json(payload, JsonFormat::compact_utf8()), Base64Alphabet::url);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

asio::awaitable<std::string> KubernetesExecPvcTransfer::ensure_pod(const KubernetesProfileConfig& config,
                                                                   const KubernetesStage& stage) {
    const auto core = clients_->core(config);
    const std::string name = pod_name(stage);
    const std::string path = api_path({"namespaces", config.namespace_, "pods", name});
    auto create = [&] {
        try {
            ApiCall call;
            call.method = "POST";
            call.path = api_path({"namespaces", config.namespace_, "pods"});
            call.body = pod_manifest(config, stage);
            core->call(call);
        } catch (const std::exception& error) {
            if (api_status(error) != 409) throw;
            ApiCall read;
            read.path = path;
            const Json existing = core->call(read);
            if (annotation(existing, "quvela/stage-id") != stage_text(stage) ||
                annotation(existing, "quvela/manifest-sha256") != text::ascii_lower(stage.manifest_sha256) ||
                annotation(existing, "quvela/pvc") != config.persistent_volume_claim)
                throw ValueError("Kubernetes transfer Pod identity exists for another stage");
        }
    };
    co_await offload(std::move(create));
    const SteadyTime deadline = timing_.now() + record_seconds(config.transfer_timeout_seconds);
    const Duration pause = std::min(record_seconds(config.poll_interval_seconds), Duration(std::chrono::seconds(1)));
    while (true) {
        auto read = [&] {
            ApiCall call;
            call.path = path;
            return phase_of(core->call(call));
        };
        const std::string phase = co_await offload(std::move(read));
        if (phase == "Running") co_return name;
        if (phase == "Failed" || phase == "Succeeded") {
            // A Pod that has ended never becomes ready: left in place, it
            // would fail every later operation of the stage that adopts it.
            auto remove = [&] { delete_pod(config, name); };
            co_await offload(std::move(remove));
            throw Shown<RuntimeError>("Kubernetes transfer Pod entered terminal phase " + phase);
        }
        if (timing_.now() >= deadline) throw TimeoutError("Kubernetes transfer Pod did not become ready");
        co_await timing_.sleep(pause);
    }
}

void KubernetesExecPvcTransfer::delete_pod(const KubernetesProfileConfig& config, const std::string& name) {
    ApiCall call;
    call.method = "DELETE";
    call.path = api_path({"namespaces", config.namespace_, "pods", name});
    call.body = Json::object({{"gracePeriodSeconds", Json(0)}, {"propagationPolicy", Json("Background")}});
    try {
        clients_->core(config)->call(call);
    } catch (const std::exception& error) {
        if (api_status(error) != 404) throw;
    }
}

std::unique_ptr<ExecSession> KubernetesExecPvcTransfer::open_exec(const KubernetesProfileConfig& config,
                                                                  const std::string& pod,
                                                                  const std::vector<std::string>& command, bool stdin) {
    const auto core = clients_->core(config, true);
    ExecRequest request{config.namespace_, pod, CONTAINER, command, stdin};
    return ExecSession::open(*core->client(), request, record_seconds(config.transfer_timeout_seconds), timing_.now);
}

ExecCapture KubernetesExecPvcTransfer::wait_for_close(ExecSession& session, Duration timeout,
                                                      ResumableArchiveSink* sink) {
    ExecCapture out;
    // Text beyond the limit is dropped as it arrives rather than left to
    // pile up in the session; the cut falls between characters.
    auto keep = [](std::string& kept, const std::string& piece) {
        const std::size_t room = EXEC_CAPTURE_LIMIT - std::min(text::length(kept), EXEC_CAPTURE_LIMIT);
        if (room > 0) kept.append(text::cut(piece, room));
    };
    auto take = [&] {
        bool arrived = false;
        if (session.waiting_stdout() > 0) {
            std::string piece = session.take_stdout();
            if (sink)
                sink->write(piece);
            else
                keep(out.stdout_text, piece);
            arrived = true;
        }
        if (session.waiting_stderr() > 0) {
            keep(out.stderr_text, session.take_stderr());
            arrived = true;
        }
        return arrived;
    };
    // The time-out bounds a silence, not the whole stream: a download of
    // many gigabytes takes longer than any one wait, while a helper or API
    // server that stops sending fails once nothing came for that long.
    SteadyTime deadline = timing_.now() + timeout;
    while (session.is_open()) {
        if (timing_.now() >= deadline) {
            session.close();
            throw TimeoutError("Kubernetes exec transfer timed out");
        }
        session.update(std::chrono::seconds(1));
        if (take()) deadline = timing_.now() + timeout;
    }
    // What came with the close.
    take();
    session.close();
    return out;
}

asio::awaitable<void> KubernetesExecPvcTransfer::upload_bundle(JobBundle bundle, KubernetesProfileConfig config,
                                                               KubernetesStage stage) {
    const fs::path root = fs::canonical(bundle.root);
    const std::vector<std::string> names = bundle_file_names(root);
    LocalTemporaryDirectory temporary("quvela-k8s-upload-");
    const fs::path archive = temporary.path() / "bundle.tar.gz";
    auto build = [&] { return transfer::create_archive(root, names, archive); };
    const transfer::ArchiveDigest digest = co_await offload(std::move(build));
    const std::string pod = co_await ensure_pod(config, stage);
    std::exception_ptr failure;
    try {
        const Duration timeout = record_seconds(config.transfer_timeout_seconds);
        const std::vector<std::string> options = {"--root",
                                                  std::string(TRANSFER_MOUNT_ROOT),
                                                  "--subpath",
                                                  stage.mount_subpath,
                                                  "--manifest-sha256",
                                                  text::ascii_lower(stage.manifest_sha256),
                                                  "--archive-size",
                                                  std::to_string(digest.size),
                                                  "--archive-sha256",
                                                  digest.sha256};
        auto status_work = [&] {
            std::vector<std::string> command = options;
            command.insert(command.begin(), "receive-status");
            auto session = open_exec(config, pod, helper_command(config, command), false);
            return wait_for_close(*session, timeout, nullptr);
        };
        const ExecCapture status = co_await offload(std::move(status_work));
        Json answer;
        try {
            answer = parse_json(status.stdout_text);
        } catch (const Error&) {}
        const Json* ok = answer.is_object() ? answer.find("ok") : nullptr;
        if (!ok || !ok->is_bool() || !ok->as_bool())
            throw RuntimeError("Kubernetes PVC upload status failed: " +
                               (status.stderr_text.empty() ? status.stdout_text : status.stderr_text));
        const Json* complete = answer.find("complete");
        if (!(complete && complete->is_bool() && complete->as_bool())) {
            const Json* offset = answer.find("offset");
            if (!offset || !offset->is_int64() || offset->as_int64() < 0 || offset->as_int64() > digest.size)
                throw RuntimeError("Kubernetes PVC upload returned an invalid offset");
            const std::int64_t from = offset->as_int64();
            auto receive_work = [&] {
                std::vector<std::string> command = options;
                command.insert(command.begin(), "receive");
                auto session = open_exec(config, pod, helper_command(config, command), true);
                WebSocketWriter writer(*session, timeout);
                transfer::write_stream_archive(archive, writer, from);
                session->close_stdin(timeout);
                return wait_for_close(*session, timeout, nullptr);
            };
            const ExecCapture received = co_await offload(std::move(receive_work));
            if (!says_ok(received.stdout_text))
                throw RuntimeError("Kubernetes PVC upload helper failed: " +
                                   (received.stderr_text.empty() ? received.stdout_text : received.stderr_text));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    auto remove = [&] { delete_pod(config, pod); };
    co_await offload(std::move(remove));
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<SyncResult> KubernetesExecPvcTransfer::download_outputs(KubernetesProfileConfig config,
                                                                        KubernetesStage stage,
                                                                        ArtifactSelection selection,
                                                                        fs::path destination) {
    const std::string payload = selection_payload(selection);
    const std::string key = sha256_hex(stage.uri + std::string(1, '\0') + payload).substr(0, TRANSFER_KEY_DIGITS);
    destination = expand_user(destination);
    fs::create_directories(destination);
    destination = fs::canonical(destination);
    const fs::path archive = destination / (".quvela-pvc-" + key + ".tar.gz");
    const std::string source = stage.uri + "#selection=" + payload;
    const Duration timeout = record_seconds(config.transfer_timeout_seconds);
    std::int64_t total = 0;
    for (int attempt = 1;; ++attempt) {
        const std::string pod = co_await ensure_pod(config, stage);
        std::exception_ptr failure;
        bool again = false;
        SyncResult result;
        try {
            std::optional<ExecCapture> captured;
            ResumableArchiveSink sink(archive, source);
            try {
                auto work = [&] {
                    auto session =
                        open_exec(config, pod,
                                  helper_command(config, {"send", "--root", std::string(TRANSFER_MOUNT_ROOT),
                                                          "--subpath", stage.mount_subpath, "--selection", payload}),
                                  false);
                    ExecCapture capture;
                    try {
                        capture = wait_for_close(*session, timeout, &sink);
                    } catch (...) {
                        total += sink.bytes_appended();
                        try {
                            sink.keep_received();
                        } catch (const std::exception&) {
                        }
                        throw;
                    }
                    total += sink.bytes_appended();
                    // A stream cut without its terminator ends here too.
                    sink.keep_received();
                    return capture;
                };
                captured = co_await offload(std::move(work));
                try {
                    auto finish = [&] { sink.finish(); };
                    co_await offload(std::move(finish));
                } catch (const ValueError& error) {
                    if (std::string_view(error.what()) != SHA256_FAILURE || !sink.journal()) throw;
                    sink.journal()->discard();
                    if (attempt >= 2) throw;
                    again = true;
                }
                if (!again) {
                    auto extract = [&] {
                        const std::vector<fs::path> paths = transfer::extract_archive(archive, destination);
                        fs::remove(archive);
                        return paths;
                    };
                    for (const fs::path& path : co_await offload(std::move(extract)))
                        result.transferred.push_back(path.string());
                    result.verified = true;
                    result.bytes_transferred = total;
                }
            } catch (const std::exception&) {
                if (captured && !captured->stderr_text.empty())
                    throw RuntimeError(std::string(DOWNLOAD_FAILURE) + captured->stderr_text);
                throw;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        auto remove = [&] { delete_pod(config, pod); };
        co_await offload(std::move(remove));
        if (failure) std::rethrow_exception(failure);
        if (!again) co_return result;
    }
}

asio::awaitable<bool> KubernetesExecPvcTransfer::cleanup(KubernetesProfileConfig config, KubernetesStage stage) {
    const std::string pod = co_await ensure_pod(config, stage);
    std::exception_ptr failure;
    ExecCapture capture;
    try {
        auto work = [&] {
            auto session = open_exec(config, pod,
                                     helper_command(config, {"cleanup", "--root", std::string(TRANSFER_MOUNT_ROOT),
                                                             "--subpath", stage.mount_subpath}),
                                     false);
            return wait_for_close(*session, record_seconds(config.transfer_timeout_seconds), nullptr);
        };
        capture = co_await offload(std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    auto remove = [&] { delete_pod(config, pod); };
    co_await offload(std::move(remove));
    if (failure) std::rethrow_exception(failure);
    co_return says_ok(capture.stdout_text) && capture.stderr_text.empty();
}

// ------------------------------------------------------------------ workspace

namespace {

KubernetesStage stage_for(const KubernetesProfileConfig& config, const Uuid& id, const Uuid& bundle_id,
                          const std::string& manifest_sha256) {
    KubernetesStage stage;
    stage.id = id;
    stage.bundle_id = bundle_id;
    stage.mount_subpath = "runs/" + id.str();
    stage.uri = "pvc://" + config.persistent_volume_claim + "/" + stage.mount_subpath;
    stage.manifest_sha256 = manifest_sha256;
    return stage;
}

}  // namespace

asio::awaitable<KubernetesStage> KubernetesPvcWorkspace::stage_bundle(JobBundle bundle, KubernetesProfileConfig profile,
                                                                      Uuid stage_id) {
    auto check = [&] {
        const fs::path manifest = fs::canonical(bundle.manifest_path);
        const fs::path root = fs::canonical(bundle.root);
        if (!transfer::is_at_or_below(manifest, root) || manifest == root)
            throw ValueError("bundle manifest escapes the bundle root");
        if (text::ascii_lower(sha256_file(manifest)) != text::ascii_lower(bundle.manifest_sha256))
            throw ValueError("bundle manifest checksum mismatch before PVC staging");
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_symlink()) throw ValueError("PVC staging rejects symbolic links");
            if (it->is_regular_file() && !transfer::is_at_or_below(fs::canonical(it->path()), root))
                throw ValueError("bundle file escapes the bundle root");
        }
    };
    co_await offload(std::move(check));
    KubernetesStage stage = stage_for(profile, stage_id, bundle.id, bundle.manifest_sha256);
    co_await transfer_->upload_bundle(bundle, profile, stage);
    contexts_.insert_or_assign(stage_id, profile);
    co_return stage;
}

void KubernetesPvcWorkspace::restore_stage(const KubernetesStage& stage, const KubernetesProfileConfig& profile) {
    const KubernetesStage expected = stage_for(profile, stage.id, stage.bundle_id, stage.manifest_sha256);
    if (stage.uri != expected.uri || stage.mount_subpath != expected.mount_subpath)
        throw ValueError("Kubernetes PVC stage does not match the compute profile");
    contexts_.insert_or_assign(stage.id, profile);
}

const KubernetesProfileConfig& KubernetesPvcWorkspace::context_of(const KubernetesStage& stage) const {
    const auto found = contexts_.find(stage.id);
    if (found == contexts_.end()) throw LookupError("Kubernetes PVC stage context is unavailable; restore it first");
    return found->second;
}

asio::awaitable<SyncResult> KubernetesPvcWorkspace::fetch_files(KubernetesStage stage, ArtifactSelection selection,
                                                                fs::path destination) {
    const KubernetesProfileConfig config = context_of(stage);
    co_return co_await transfer_->download_outputs(config, stage, std::move(selection), std::move(destination));
}

asio::awaitable<bool> KubernetesPvcWorkspace::cleanup_stage(KubernetesStage stage) {
    const KubernetesProfileConfig config = context_of(stage);
    const bool gone = co_await transfer_->cleanup(config, stage);
    if (gone) contexts_.erase(stage.id);
    co_return gone;
}

asio::awaitable<bool> KubernetesPvcWorkspace::holds_file(KubernetesStage stage, std::string name) {
    const KubernetesProfileConfig config = context_of(stage);
    const LocalTemporaryDirectory temporary("quvela-k8s-probe-");
    ArtifactSelection selection;
    selection.include_all = false;
    selection.logical_names = {std::move(name)};
    try {
        co_await transfer_->download_outputs(config, stage, std::move(selection), temporary.path());
        co_return true;
    } catch (const RuntimeError& error) {
        const std::string_view message = error.what();
        if (!message.starts_with(DOWNLOAD_FAILURE) ||
            text::strip(message.substr(DOWNLOAD_FAILURE.size())) != HELPER_REFUSAL)
            throw;
    }
    co_return false;
}

}  // namespace quvela::compute::kubernetes
