// Credentials or a token that a store renews through the chain it first
// took them from: shortly before they expire, and once more when the
// service refuses them as expired (a token revoked early, a clock that
// disagrees), so that the job's command may run as long as it needs and
// its uploads still go out.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "errors.hpp"

namespace quvela::worker {

template <class T>
struct Expiring {
    T value;
    // Absent: the source named no end (variables of the environment).
    std::optional<std::chrono::system_clock::time_point> expires;
};

// The providers' own libraries renew five minutes before the end.
inline constexpr std::chrono::minutes RENEW_BEFORE_EXPIRY{5};

template <class T>
class Renewing {
public:
    using Source = std::function<Expiring<T>()>;
    explicit Renewing(Source source) : source_(std::move(source)) {}

    // The value to send now: renewed first when it is near its end. A
    // renewal that fails while the value still holds keeps the value.
    const T& current() {
        const auto now = std::chrono::system_clock::now();
        if (!held_) {
            take(now);
        } else if (held_->expires && now + margin_ >= *held_->expires) {
            try {
                take(now);
            } catch (const WorkerError&) {
                if (now >= *held_->expires) throw;
            }
        }
        return held_->value;
    }

    // After the service refused the current value as expired.
    const T& renew() {
        take(std::chrono::system_clock::now());
        return held_->value;
    }

    // Whether the value has an end, so that a refusal may mean it came.
    bool expires() const { return held_ && held_->expires.has_value(); }
    // How often the value was taken again after the first time.
    int renewals() const { return taken_ > 0 ? taken_ - 1 : 0; }

private:
    void take(std::chrono::system_clock::time_point now) {
        held_ = source_();
        ++taken_;
        // A value that lives less than twice the margin is renewed at half
        // its life, not before every call.
        margin_ = RENEW_BEFORE_EXPIRY;
        if (held_->expires) {
            const auto life = *held_->expires - now;
            if (life < 2 * margin_)
                margin_ = std::max(std::chrono::duration_cast<std::chrono::system_clock::duration>(life / 2),
                                   std::chrono::system_clock::duration::zero());
        }
    }

    Source source_;
    std::optional<Expiring<T>> held_;
    std::chrono::system_clock::duration margin_ = RENEW_BEFORE_EXPIRY;
    int taken_ = 0;
};

}  // namespace quvela::worker
