// The fields every profile of a backend on the polling base shares: the SSH
// transfer and login blocks first, then the profile's own fields, then the
// two timings of its polling; and the connection they make.
#pragma once

#include <string_view>
#include <tuple>

#include "compute/ssh/connection.hpp"
#include "domain/record.hpp"

namespace quvela::compute::scheduler {

// How often a job's state is read, and how long a cancel waits for the
// job's end before it reports the cancel unconfirmed.
struct SchedulerTimingFields {
    double poll_interval_seconds = 2.0;
    double cancel_timeout_seconds = 30.0;

    bool operator==(const SchedulerTimingFields&) const = default;
    static constexpr auto fields();
};

constexpr auto SchedulerTimingFields::fields() {
    using R = SchedulerTimingFields;
    using domain::field;
    return domain::FieldBlock{
        std::tuple(field("poll_interval_seconds", &R::poll_interval_seconds, {.ge = 0.05, .le = 300}),
                   field("cancel_timeout_seconds", &R::cancel_timeout_seconds, {.ge = 0.1, .le = 600}))};
}

// A profile configuration derives from this and declares its schema with
// scheduler_profile_record.
struct SchedulerProfileFields : ssh::SshTransferProfileFields, ssh::SshLoginProfileFields, SchedulerTimingFields {
    // The connection, under the SSH connection's rules (ValidationError).
    ssh::SshConnectionConfig connection_config() const { return ssh::profile_connection(*this, *this); }

    bool operator==(const SchedulerProfileFields&) const = default;
};

// The schema of a profile configuration R: the transfer and login fields,
// R's own fields in the order given, then the timings.
template <class R, class... Own>
constexpr auto scheduler_profile_record(std::string_view name, Own... own) {
    static_assert(std::is_base_of_v<SchedulerProfileFields, R>);
    return domain::record<R>(name, domain::splice<R, ssh::SshTransferProfileFields>(),
                             domain::splice<R, ssh::SshLoginProfileFields>(), own...,
                             domain::splice<R, SchedulerTimingFields>());
}

}  // namespace quvela::compute::scheduler
