/*
 * Stores check outcomes in one JSON file that is read afresh on each call and rewritten whole on a
 * change, so no copy in memory can go stale. The methods that touch the file take the mutex, and
 * the helpers ending in _locked rely on their caller holding it, which keeps a read, its change
 * and its write together. Reading forgives a missing or malformed file and skips malformed
 * entries, and the next write then drops those entries for good. A failed write is passed on to
 * the caller.
 */
#include "api/profile_live_checks.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/files.hpp"

namespace quvela::api {

namespace fs = std::filesystem;

namespace {

std::optional<ProfileLiveCheck> read_entry(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    const Json* id = item.find("profile_id");
    const Json* ok = item.find("ok");
    const Json* at = item.find("checked_at");
    const Json* message = item.find("message");
    // Each pointer is tested before it is used, so the order of these tests matters. One missing
    // or mistyped field drops this entry alone, not the list.
    if (!id || !id->is_string() || !Uuid::parse(id->as_string()) || !ok || !ok->is_bool() || !at ||
        !at->is_string() || !message || !message->is_string())
        return std::nullopt;
    return ProfileLiveCheck{id->as_string(), ok->as_bool(), at->as_string(), message->as_string()};
}

}  // namespace

Json to_json(const ProfileLiveCheck& check) {
    return Json::object({{"checked_at", check.checked_at},
                         {"message", check.message},
                         {"ok", check.ok},
                         {"profile_id", check.profile_id}});
}

ProfileLiveChecks::ProfileLiveChecks(fs::path path) : path_(std::move(path)) {
    if (!path_.is_absolute()) throw ValueError("live check file path must be absolute");
}

std::vector<ProfileLiveCheck> ProfileLiveChecks::read_locked() const {
    std::vector<ProfileLiveCheck> checks;
    std::optional<std::string> text;
    try {
        text = files::read_file_if_exists(path_);
    } catch (const FileError&) {
        return checks;
    }
    if (!text) return checks;
    Json document;
    try {
        document = parse_json(*text);
    } catch (const std::exception&) {
        return checks;
    }
    const Json* items = document.is_object() ? document.find("checks") : nullptr;
    if (!items || !items->is_array()) return checks;
    for (const Json& item : items->as_array())
        if (std::optional<ProfileLiveCheck> check = read_entry(item)) checks.push_back(std::move(*check));
    return checks;
}

void ProfileLiveChecks::write_locked(const std::vector<ProfileLiveCheck>& checks) const {
    JsonArray items;
    for (const ProfileLiveCheck& check : checks) items.push_back(to_json(check));
    const Json document = Json::object({{"checks", Json(std::move(items))}, {"schema_version", "1.0"}});
    files::write_atomic(path_, write_json(document));
}

std::vector<ProfileLiveCheck> ProfileLiveChecks::list() const {
    std::lock_guard lock(mutex_);
    std::vector<ProfileLiveCheck> checks = read_locked();
    // The file keeps the order of recording, because record() appends; sorting here gives callers
    // a stable order.
    std::sort(checks.begin(), checks.end(),
              [](const ProfileLiveCheck& a, const ProfileLiveCheck& b) { return a.profile_id < b.profile_id; });
    return checks;
}

void ProfileLiveChecks::record(const ProfileLiveCheck& check) {
    std::lock_guard lock(mutex_);
    std::vector<ProfileLiveCheck> checks = read_locked();
    // Erasing before appending leaves one entry for this profile, even if the file held several.
    std::erase_if(checks, [&](const ProfileLiveCheck& c) { return c.profile_id == check.profile_id; });
    checks.push_back(check);
    write_locked(checks);
}

void ProfileLiveChecks::forget(const Uuid& profile_id) {
    std::lock_guard lock(mutex_);
    std::vector<ProfileLiveCheck> checks = read_locked();
    const std::string id = profile_id.str();
    // With nothing to remove the file is not rewritten, nor created when it does not exist.
    if (std::erase_if(checks, [&](const ProfileLiveCheck& c) { return c.profile_id == id; }) == 0) return;
    write_locked(checks);
}

}  // namespace quvela::api
