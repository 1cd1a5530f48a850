// The research assistant's provider settings: which language-model API each
// configured provider speaks, its model, endpoint and limits. Nothing here is
// secret; API keys live in the keychain (credentials.hpp). The settings of all
// providers live in one file, `ai-providers.json`, beside the database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/record.hpp"
#include "core/errors.hpp"

namespace quvela::ai {

using domain::EnumTable;
using domain::field;
using domain::record;

enum class AIProviderType { openai, anthropic, gemini, openai_compatible, ollama };
constexpr EnumTable<AIProviderType, 5> enum_table(AIProviderType) {
    return {"AIProviderType", {"openai", "anthropic", "gemini", "openai_compatible", "ollama"}};
}

// Every failure of the settings file; its texts are fixed sentences that
// never hold file content.
QUVELA_ERROR_KIND(AISettingsError, RuntimeError);

inline constexpr std::string_view PROVIDER_SETTINGS_SCHEMA_VERSION = "1.0";

struct AIProviderSettings;

namespace settings_checks {
void schema_version(std::string& value);
void reasoning_effort(std::string& value);
// Refuses a time without an offset and keeps the instant in UTC.
void aware_utc(Time& value);
// The endpoint rules of a base URL, in their order; the first that fails
// decides the message.
void endpoint(const AIProviderSettings& settings);
}  // namespace settings_checks

struct AIProviderSettings {
    std::string schema_version{PROVIDER_SETTINGS_SCHEMA_VERSION};
    Uuid id = Uuid::random_v4();
    std::string name;
    AIProviderType provider = AIProviderType::openai;
    std::string model;
    std::optional<std::string> base_url;
    std::string reasoning_effort = "medium";
    std::int64_t max_output_tokens = 4096;
    std::int64_t timeout_seconds = 90;
    bool enabled = true;
    Time created_at = utc_now();
    Time updated_at = utc_now();

    bool operator==(const AIProviderSettings&) const = default;
    static constexpr auto schema() {
        using R = AIProviderSettings;
        return record<R>(
                   "AIProviderSettings",
                   field("schema_version", &R::schema_version, {.check = settings_checks::schema_version}),
                   field("id", &R::id),
                   field("name", &R::name, {.required = true, .min_length = 1, .max_length = 160}),
                   field("provider", &R::provider, {.required = true}),
                   field("model", &R::model,
                         {.required = true, .min_length = 1, .max_length = 200,
                          .pattern = "^[A-Za-z0-9][A-Za-z0-9._:/-]{0,199}$"}),
                   field("base_url", &R::base_url, {.max_length = 2048}),
                   field("reasoning_effort", &R::reasoning_effort, {.check = settings_checks::reasoning_effort}),
                   field("max_output_tokens", &R::max_output_tokens, {.min = 256, .max = 131072}),
                   field("timeout_seconds", &R::timeout_seconds, {.min = 5, .max = 300}),
                   field("enabled", &R::enabled),
                   field("created_at", &R::created_at, {.check = settings_checks::aware_utc}),
                   field("updated_at", &R::updated_at, {.check = settings_checks::aware_utc}))
            .checks(&settings_checks::endpoint);
    }
};

// A provider as the user sees it: its settings, and whether its key is in
// the keychain (always true for Ollama, which takes none).
struct AIProviderView {
    AIProviderSettings settings;
    bool credential_configured = false;

    bool operator==(const AIProviderView&) const = default;
    static constexpr auto schema() {
        using R = AIProviderView;
        return record<R>("AIProviderView", field("settings", &R::settings, {.required = true}),
                         field("credential_configured", &R::credential_configured, {.required = true}));
    }
};

// The parts of a base URL the clients and the rules look at.
struct BaseUrl {
    std::string scheme;  // lower case
    std::string host;    // case-folded; an IPv6 address without its brackets
};
// Splits an accepted base URL; nullopt for one the rules refuse as malformed.
std::optional<BaseUrl> split_base_url(std::string_view url);
// "::1", "127.0.0.1" or "localhost", and nothing else.
bool is_loopback_host(std::string_view host);

// The file's bytes for a list of providers: a JSON array, two-space indent,
// sorted keys, ASCII escapes, and a final line feed.
std::string settings_file_text(const std::vector<AIProviderSettings>& providers);

// Reads and replaces `ai-providers.json`. Every call reads the file again;
// changes hold one lock across their read, change and write, so two changes
// in one process never lose each other's record. No lock between processes:
// the control plane is the file's only writer.
class AISettingsStore {
public:
    // `path` must be absolute (ValueError); nothing on disk is touched.
    explicit AISettingsStore(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    std::vector<AIProviderSettings> list() const;
    std::optional<AIProviderSettings> get(const Uuid& provider_id) const;
    // Replaces the record with the same id in its place, or appends it.
    AIProviderSettings save(const AIProviderSettings& settings);
    // False, with nothing written, when no record had the id.
    bool remove(const Uuid& provider_id);

private:
    std::vector<AIProviderSettings> read_locked() const;
    void write_locked(const std::vector<AIProviderSettings>& providers);

    std::filesystem::path path_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace quvela::ai

extern template struct quvela::domain::RecordIo<quvela::ai::AIProviderSettings>;
extern template struct quvela::domain::RecordIo<quvela::ai::AIProviderView>;
