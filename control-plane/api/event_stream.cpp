#include "api/event_stream.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/state_machine.hpp"
#include "errors.hpp"
#include "persistence/repository.hpp"

namespace quvela::api {

std::string event_stream_message(const domain::JobEvent& event) {
    std::string message = "id: " + event.sequence.to_string() + "\nevent: " + event.kind + "\ndata: ";
    message += write_json(domain::to_json(event), JsonFormat::python_default());
    message += "\n\n";
    return message;
}

namespace {

const char HEX[] = "0123456789abcdef";

void append_unit(std::string& out, unsigned unit) {
    const char e[6] = {'\\', 'u', HEX[(unit >> 12) & 0xf], HEX[(unit >> 8) & 0xf], HEX[(unit >> 4) & 0xf],
                       HEX[unit & 0xf]};
    out.append(e, 6);
}

}  // namespace

// The compact UTF-8 form differs from the stream's only in its separators
// and in the characters outside ASCII (escaped here, with surrogate pairs
// past U+FFFF, and DEL), which only its strings hold; the escapes it already
// has are the same in both.
void append_event_stream_message(std::string& out, std::int64_t sequence, std::string_view kind,
                                 std::string_view json) {
    out += "id: ";
    out += std::to_string(sequence);
    out += "\nevent: ";
    out += kind;
    out += "\ndata: ";
    bool in_string = false;
    std::size_t run = 0;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character, whatever it is
            } else if (c == '"') {
                in_string = false;
            } else if (c >= 0x7f) {
                out.append(json.data() + run, i - run);
                std::uint32_t cp = c;
                std::size_t length = 1;
                if (c >= 0xF0) cp = c & 0x07, length = 4;
                else if (c >= 0xE0) cp = c & 0x0F, length = 3;
                else if (c >= 0xC0) cp = c & 0x1F, length = 2;
                if (i + length > json.size()) throw ValueError("JSON string is not valid UTF-8");
                for (std::size_t k = 1; k < length; ++k)
                    cp = (cp << 6) | (static_cast<unsigned char>(json[i + k]) & 0x3F);
                if (cp >= 0x10000) {
                    const std::uint32_t v = cp - 0x10000;
                    append_unit(out, 0xD800 + (v >> 10));
                    append_unit(out, 0xDC00 + (v & 0x3FF));
                } else {
                    append_unit(out, cp);
                }
                i += length - 1;
                run = i + 1;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == ':') {
            out.append(json.data() + run, i + 1 - run);
            out += ' ';
            run = i + 1;
        }
    }
    out.append(json.data() + run, json.size() - run);
    out += "\n\n";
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
                               Duration interval)
    : source_(std::move(source)), cursor_(std::move(cursor)), follow_(follow), interval_(interval) {}

JobEventStream::Drained JobEventStream::drain_round() {
    Drained out;
    if (messages_after_) {
        EventMessages read = messages_after_(cursor_, out.text);
        if (read.count > 0) cursor_ = read.last_sequence;
        out.full = read.count >= EVENT_STREAM_ROUND;
        return out;
    }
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
