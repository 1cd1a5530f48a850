// The Globus transfer service as the artifact transport sees it: a narrow,
// blocking client interface, and its one implementation over the Globus
// command-line client installed on this computer. The CLI uses the user's
// own Globus login; this client never starts a login, never handles tokens,
// and runs the CLI with the sanitised child environment and no prompts.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/globus/records.hpp"
#include "portable/json.hpp"

namespace quvela::compute::globus {

// The service no longer knows a task (its `task show` answered HTTP status
// 404): nothing will ever run under that id. Shown as a GlobusTransferError.
class GlobusTaskNotFoundError : public GlobusTransferError {
public:
    using GlobusTransferError::GlobusTransferError;
    std::string_view kind_name() const noexcept override { return "GlobusTransferError"; }
};

struct GlobusCliReadiness {
    bool available = false;
    bool authenticated = false;
    std::optional<std::string> executable;
    std::optional<std::string> version;
    std::optional<std::string> identity;
    std::string message;
    bool operator==(const GlobusCliReadiness&) const = default;
};

inline constexpr std::string_view EXTERNAL_CHECKSUM_CHAIN = "external-checksum-chain";

class GlobusTransferClient {
public:
    virtual ~GlobusTransferClient() = default;
    // How far the service itself checks transferred files against the
    // caller's SHA-256; "external-checksum-chain" means every file.
    virtual std::string_view integrity_mode() const = 0;
    virtual std::string get_submission_id() const = 0;
    virtual Json submit_transfer(const Json& document) const = 0;
    virtual Json get_task(std::string_view task_id) const = 0;
    virtual std::vector<Json> successful_transfers(std::string_view task_id) const = 0;
};

// The fallback places of the CLI when "globus" is not on the search path:
// ~/.local/bin/globus, /opt/homebrew/bin/globus, /usr/local/bin/globus, then
// ~/Library/Python/*/bin/globus by descending path text.
std::vector<std::filesystem::path> default_globus_fallbacks();

class GlobusCliClient final : public GlobusTransferClient {
public:
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 30;
    static constexpr std::size_t DEFAULT_OUTPUT_LIMIT_BYTES = 4194304;

    struct Settings {
        std::string executable = "globus";
        // nullopt: default_globus_fallbacks(), looked at afresh by each command.
        std::optional<std::vector<std::filesystem::path>> fallback_executables;
        double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
        std::int64_t output_limit_bytes = static_cast<std::int64_t>(DEFAULT_OUTPUT_LIMIT_BYTES);
        // nullopt: this process's PATH.
        std::optional<std::string> search_path;
    };

    // ValueError "Globus CLI limits must be positive" for a time or output
    // limit that is not positive.
    GlobusCliClient();
    explicit GlobusCliClient(Settings settings);

    const Settings& settings() const { return settings_; }
    std::string_view integrity_mode() const override { return EXTERNAL_CHECKSUM_CHAIN; }

    // The resolved executable, or nothing when no usable one is found.
    std::optional<std::filesystem::path> find_executable() const;

    // Never fails: CLI trouble becomes a report without a session.
    GlobusCliReadiness readiness() const;

    std::string get_submission_id() const override;
    Json submit_transfer(const Json& document) const override;
    Json get_task(std::string_view task_id) const override;
    std::vector<Json> successful_transfers(std::string_view task_id) const override;

private:
    // Trimmed standard output of one command; GlobusTransferError otherwise.
    std::string run_text(const std::vector<std::string>& arguments) const;
    Json run_json(const std::vector<std::string>& arguments) const;

    Settings settings_;
};

}  // namespace quvela::compute::globus
