// The job store's schema, one script per version, and the one text form of
// the times its columns hold. Versions only grow; the migration engine
// applies the missing scripts in order.
#pragma once

#include <map>
#include <string_view>

#include "core/time.hpp"

namespace quvela::persistence {

extern const std::string_view MIGRATION_001;
extern const std::string_view MIGRATION_002;
extern const std::string_view MIGRATION_003;
extern const std::string_view MIGRATION_004;
extern const std::string_view MIGRATION_005;
extern const std::string_view MIGRATION_006;

using MigrationScripts = std::map<int, std::string_view>;

// Version number to script, 1 to CURRENT_SCHEMA_VERSION.
const MigrationScripts& migrations();
inline constexpr int CURRENT_SCHEMA_VERSION = 6;

// UTC ISO-8601 text ending in "+00:00", microseconds only when not zero, so
// that text order is instant order. A time without a zone is refused with
// ArgumentError "persisted timestamps must be timezone-aware".
std::string iso_text(const Time& time);

}  // namespace quvela::persistence
