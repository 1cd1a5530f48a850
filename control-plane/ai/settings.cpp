/*
 * Checks AI provider settings and keeps them as one JSON array in a file. The store holds no copy
 * in memory: its list, get, save and remove calls take the mutex and reread the file, and a change
 * edits the loaded list and then rewrites the whole file. A missing file reads as an empty list,
 * while content that fails to parse or validate raises an error before anything is written. The
 * URL helpers reduce a base URL to scheme and host, which the endpoint check uses to decide where
 * a provider may live.
 */
#include "ai/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <boost/url/parse.hpp>

#include "core/files.hpp"
#include "core/text.hpp"
#include "portable/json.hpp"

namespace quvela::ai {

namespace fs = std::filesystem;

namespace settings_checks {

void schema_version(std::string& value) {
    if (value != PROVIDER_SETTINGS_SCHEMA_VERSION) throw ValueError("schema_version must be 1.0");
}

// The match is exact and case-sensitive, so "high" passes while "High" and an empty string are
// refused.
void reasoning_effort(std::string& value) {
    static constexpr std::array<std::string_view, 6> EFFORTS{"none", "low", "medium", "high", "xhigh", "max"};
    for (std::string_view effort : EFFORTS)
        if (value == effort) return;
    throw ValueError("Input should be 'none', 'low', 'medium', 'high', 'xhigh' or 'max'");
}

// Changes the field in place: 12:00 at +02:00 is kept as 10:00 UTC. A time without a zone is
// refused because it doesn't identify one instant.
void aware_utc(Time& value) {
    if (!value.is_aware()) throw ValueError("provider timestamps must be timezone-aware");
    value = value.to_utc();
}

// Works across fields, so provider and base_url must both be filled in first. Without a URL,
// openai_compatible fails and other providers pass.
void endpoint(const AIProviderSettings& settings) {
    if (!settings.base_url) {
        if (settings.provider == AIProviderType::openai_compatible)
            throw ValueError("OpenAI-compatible providers require a base URL");
        return;
    }
    std::optional<BaseUrl> url = split_base_url(*settings.base_url);
    if (!url) throw ValueError("provider base URL must be an origin or API path without credentials");
    const bool loopback = is_loopback_host(url->host);
    // Plain http is accepted for localhost but refused for other hosts. Ollama meets a second
    // limit below, where even https doesn't help a non-loopback host.
    if (url->scheme != "https" && !loopback) throw ValueError("non-loopback provider base URLs must use HTTPS");
    if (settings.provider == AIProviderType::ollama && !loopback)
        throw ValueError("Ollama is restricted to a loopback endpoint");
}

}  // namespace settings_checks

std::optional<BaseUrl> split_base_url(std::string_view text) {
    // This grammar requires a scheme, so a bare host or relative path ends here with nullopt.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    BaseUrl out;
    out.scheme = text::ascii_lower(url.scheme());
    if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
    // Presence is what counts, so even a bare trailing "?" or "#" is refused. A path is allowed
    // and is simply not copied to the result.
    if (!url.has_authority() || url.has_userinfo() || url.has_query() || url.has_fragment()) return std::nullopt;
    // For IPv6, host_address() drops the brackets that host() keeps: "[::1]" becomes "::1", the
    // form is_loopback_host compares against.
    if (url.host_type() == boost::urls::host_type::ipv6) out.host = text::casefold(url.host_address());
    else out.host = text::casefold(url.host());
    // An authority can be present yet have an empty host, for example when only a port is given.
    if (out.host.empty()) return std::nullopt;
    return out;
}

// Compares text without resolving names, and expects a lower-case host without brackets, as
// split_base_url produces. Other 127.x.x.x addresses don't count.
bool is_loopback_host(std::string_view host) {
    return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

// Keys are sorted and providers keep their vector order, so equal input gives equal text. An empty
// vector yields an empty array and a newline.
std::string settings_file_text(const std::vector<AIProviderSettings>& providers) {
    JsonArray items;
    items.reserve(providers.size());
    for (const AIProviderSettings& settings : providers) items.push_back(domain::to_json(settings));
    return write_json(Json(std::move(items)), JsonFormat::indent2_sorted()) + "\n";
}

namespace {

constexpr std::string_view UNREADABLE = "AI provider settings are unreadable or invalid";
constexpr std::string_view NOT_REGULAR = "AI settings must be a regular file";
constexpr std::string_view DIRECTORY_LINK = "AI settings directory cannot be a symbolic link";

// lstat examines the path itself, where stat would follow the link. A failed lstat also gives
// false, so false doesn't prove that the path exists.
bool is_link_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// All or nothing: one invalid item rejects the whole file instead of being skipped, so a later
// save can't silently drop it.
std::vector<AIProviderSettings> parse_settings(std::string_view content) {
    if (!text::is_valid_utf8(content)) throw AISettingsError(std::string(UNREADABLE));
    std::vector<AIProviderSettings> providers;
    try {
        const Json document = parse_json(content);
        if (!document.is_array()) throw AISettingsError(std::string(UNREADABLE));
        for (const Json& item : document.as_array()) providers.push_back(domain::read<AIProviderSettings>(item));
    } catch (const AISettingsError&) {
        throw;
    } catch (const std::exception&) {
        throw AISettingsError(std::string(UNREADABLE));
    }
    // Compares each entry with those before it. Unique ids are what let get and save stop at the
    // first match.
    for (std::size_t i = 0; i < providers.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (providers[i].id == providers[j].id)
                throw AISettingsError("AI provider settings contain duplicate identifiers");
    return providers;
}

}  // namespace

AISettingsStore::AISettingsStore(fs::path path) : path_(std::move(path)) {
    // Tests the member because the parameter has been moved from. A relative path would change
    // meaning with the working directory.
    if (!path_.is_absolute()) throw ValueError("AI settings path must be absolute");
}

std::vector<AIProviderSettings> AISettingsStore::list() const {
    std::lock_guard lock(mutex_);
    return read_locked();
}

std::optional<AIProviderSettings> AISettingsStore::get(const Uuid& provider_id) const {
    std::lock_guard lock(mutex_);
    // The temporary vector lives until the loop ends, so moving an element out of it is valid and
    // spares a copy.
    for (AIProviderSettings& settings : read_locked())
        if (settings.id == provider_id) return std::move(settings);
    return std::nullopt;
}

// Replaces by id or appends: with A, B, C stored, saving B keeps its middle position, while saving
// D puts it last. The lock spans both read and write, so another call on this store can't slip in
// between and lose its change.
AIProviderSettings AISettingsStore::save(const AIProviderSettings& settings) {
    std::lock_guard lock(mutex_);
    std::vector<AIProviderSettings> providers = read_locked();
    bool replaced = false;
    for (AIProviderSettings& stored : providers)
        if (stored.id == settings.id) {
            stored = settings;
            replaced = true;
            break;
        }
    if (!replaced) providers.push_back(settings);
    write_locked(providers);
    return settings;
}

bool AISettingsStore::remove(const Uuid& provider_id) {
    std::lock_guard lock(mutex_);
    std::vector<AIProviderSettings> providers = read_locked();
    const auto before = providers.size();
    std::erase_if(providers, [&](const AIProviderSettings& s) { return s.id == provider_id; });
    // An unknown id leaves the file untouched. Removing the last provider still writes the file,
    // as an empty array.
    if (providers.size() == before) return false;
    write_locked(providers);
    return true;
}

// The caller must already hold mutex_; this method doesn't lock.
std::vector<AIProviderSettings> AISettingsStore::read_locked() const {
    struct stat followed {};
    if (::stat(path_.c_str(), &followed) != 0) {
        // Nothing there, a dangling link included.
        if (errno == ENOENT) return {};
        throw AISettingsError(std::string(UNREADABLE));
    }
    // Both tests are needed: stat describes the link's target, so a link to a regular file would
    // pass S_ISREG by itself.
    if (is_link_at(path_) || !S_ISREG(followed.st_mode)) throw AISettingsError(std::string(NOT_REGULAR));
    std::string content;
    try {
        content = files::read_file_nofollow(path_);
    } catch (const std::exception&) {
        throw AISettingsError(std::string(UNREADABLE));
    }
    return parse_settings(content);
}

// The caller holds mutex_ and passes the complete list, since whatever is left out disappears from
// the file.
void AISettingsStore::write_locked(const std::vector<AIProviderSettings>& providers) {
    const fs::path directory = path_.parent_path();
    // Checked before the next call so that a link's target isn't given 0700, and again afterwards
    // because the path may have changed meanwhile.
    if (is_link_at(directory)) throw AISettingsError(std::string(DIRECTORY_LINK));
    // Missing directories are made 0700, and an existing one is given 0700.
    files::create_private_directories(directory, true);
    if (is_link_at(directory)) throw AISettingsError(std::string(DIRECTORY_LINK));

    struct stat followed {};
    if (::stat(path_.c_str(), &followed) == 0) {
        if (is_link_at(path_) || !S_ISREG(followed.st_mode)) throw AISettingsError(std::string(NOT_REGULAR));
    } else if (errno == ENOENT && is_link_at(path_)) {
        // A dangling link: the new file takes the link's place, never its
        // target's.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "cannot remove " + path_.string());
    }
    files::write_atomic(path_, settings_file_text(providers), {.mode = 0600});
    // Replace sets the mode to exactly 0600, clearing other permission bits instead of adding to
    // them.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace quvela::ai
