#include "api/event_stream.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/state_machine.hpp"
#include "persistence/repository.hpp"

namespace quvela::api {

std::string event_stream_message(const domain::JobEvent& event) {
    std::string message = "id: " + event.sequence.to_string() + "\nevent: " + event.kind + "\ndata: ";
    message += write_json(domain::to_json(event), JsonFormat::python_default());
    message += "\n\n";
    return message;
}

std::optional<Nat> parse_last_event_id(std::string_view value) {
    static const std::string max = std::to_string(persistence::MAX_SQLITE_INTEGER);
    if (value.empty()) return std::nullopt;
    for (char c : value)
        if (c < '0' || c > '9') return std::nullopt;
    std::size_t first = value.find_first_not_of('0');
    std::string_view digits = first == std::string_view::npos ? std::string_view("0") : value.substr(first);
    if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) return std::nullopt;
    return Nat::parse(digits);
}

JobEventStream::JobEventStream(EventStreamSource source, Nat cursor, bool follow,
                               std::chrono::steady_clock::duration interval)
    : source_(std::move(source)), cursor_(std::move(cursor)), follow_(follow), interval_(interval) {}

JobEventStream::Drained JobEventStream::drain_round() {
    Drained out;
    std::size_t count = 0;
    for (const domain::JobEvent& event : source_.events_after(cursor_)) {
        out.text += event_stream_message(event);
        cursor_ = event.sequence;
        ++count;
    }
    out.full = count >= EVENT_STREAM_ROUND;
    return out;
}

asio::awaitable<std::optional<std::string>> JobEventStream::next() {
    if (ended_) co_return std::nullopt;
    if (waiting_) {
        asio::any_io_executor executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, interval_);
        co_await timer.async_wait(asio::use_awaitable);
        waiting_ = false;
    }
    // A full round is sent at once; the next call reads on after it was
    // written, with the loop free in between.
    Drained round = drain_round();
    if (round.full) co_return std::move(round.text);
    if (closing_) {
        ended_ = true;
        co_return std::move(round.text);
    }
    std::optional<domain::Job> job = source_.job();
    if (!follow_ || !job || domain::is_terminal(job->state)) {
        closing_ = true;
        Drained rest = drain_round();
        round.text += rest.text;
        if (!rest.full) ended_ = true;
        co_return std::move(round.text);
    }
    round.text += KEEPALIVE_MESSAGE;
    waiting_ = true;
    co_return std::move(round.text);
}

}  // namespace quvela::api
