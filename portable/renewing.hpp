// Credentials or a token renewed through the source they first came from:
// shortly before they expire, and once more when the service refuses them
// as expired (a token revoked early, a clock that disagrees). Header-only,
// with no other dependency, so that the cloud worker and the control plane
// renew alike. Not thread-safe: a caller that shares one guards it.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace quvela::renewal {

template <class T>
struct Expiring {
    T value;
    // Absent: the source named no end (variables of the environment).
    std::optional<std::chrono::system_clock::time_point> expires;
};

// The providers' own libraries renew five minutes before the end.
inline constexpr std::chrono::minutes RENEW_BEFORE_EXPIRY{5};

// `Failure` is what a failed renewal may throw and still leave the value in
// use while it holds; anything else propagates at once.
template <class T, class Failure = std::exception>
class Renewing {
public:
    using Source = std::function<Expiring<T>()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    explicit Renewing(Source source, Clock now = [] { return std::chrono::system_clock::now(); })
        : source_(std::move(source)), now_(std::move(now)) {}

    // The value to send now: renewed first when it is near its end. A
    // renewal that fails while the value still holds keeps the value.
    const T& current() {
        const auto now = now_();
        if (!held_) {
            take(now);
        } else if (held_->expires && now + margin_ >= *held_->expires) {
            try {
                take(now);
            } catch (const Failure&) {
                if (now >= *held_->expires) throw;
            }
        }
        return held_->value;
    }

    // After the service refused the current value as expired.
    const T& renew() {
        take(now_());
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
    Clock now_;
    std::optional<Expiring<T>> held_;
    std::chrono::system_clock::duration margin_ = RENEW_BEFORE_EXPIRY;
    int taken_ = 0;
};

}  // namespace quvela::renewal
