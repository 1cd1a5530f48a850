// The outcome of each compute profile's last live capability check, kept in
// the data directory so that a reloaded page, or a restarted control plane,
// still knows which targets answered and which did not. A profile that was
// never checked has no entry: nothing calls it connected.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "portable/json.hpp"

namespace quvela::api {

struct ProfileLiveCheck {
    std::string profile_id;
    bool ok = false;
    std::string checked_at;  // UTC, ISO 8601
    // The failure the user was shown (our own sentence, already redacted);
    // empty for a check that passed.
    std::string message;
};

class ProfileLiveChecks {
public:
    // `path` must be absolute (ValueError); nothing on disk is touched yet.
    explicit ProfileLiveChecks(std::filesystem::path path);

    // By profile id. A file that cannot be read as written is treated as
    // holding no checks: it only ever repeats what a new check finds out.
    std::vector<ProfileLiveCheck> list() const;
    void record(const ProfileLiveCheck& check);
    // A replaced profile is a new target: its old outcome no longer says
    // anything about it.
    void forget(const Uuid& profile_id);

    const std::filesystem::path& path() const { return path_; }

private:
    std::vector<ProfileLiveCheck> read_locked() const;
    void write_locked(const std::vector<ProfileLiveCheck>& checks) const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
};

Json to_json(const ProfileLiveCheck& check);

}  // namespace quvela::api
