#include "api/event_stream.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "core/async.hpp"
#include "domain/state_machine.hpp"
#include "core/errors.hpp"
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

// The bytes of sixteen (or fewer, at the end) that the rewrite below looks
// at, as bit masks: outside a string its quotes and separators; inside one
// its quotes, backslashes, DEL and the bytes of characters outside ASCII.
// Everything else is copied as it stands, in runs.
struct Notable {
    unsigned outside = 0;
    unsigned inside = 0;
};

Notable notable_bytes(const char* at, std::size_t count) {
#if defined(__SSE2__)
    if (count == 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        auto bits = [](__m128i hit) { return static_cast<unsigned>(_mm_movemask_epi8(hit)); };
        const unsigned quote = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
        const unsigned separator =
            bits(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
        const unsigned special =
            bits(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f))));
        // A set top bit is a byte of 0x80 and above.
        return {quote | separator, quote | special | bits(v)};
    }
#endif
    Notable found;
    for (std::size_t k = 0; k < count; ++k) {
        const auto c = static_cast<unsigned char>(at[k]);
        if (c == '"' || c == ',' || c == ':') found.outside |= 1u << k;
        if (c == '"' || c == '\\' || c >= 0x7f) found.inside |= 1u << k;
    }
    return found;
}

// One UTF-16 unit as its escape, at `to`.
void write_unit(char* to, unsigned unit) {
    const char e[6] = {'\\', 'u', HEX[(unit >> 12) & 0xf], HEX[(unit >> 8) & 0xf], HEX[(unit >> 4) & 0xf],
                       HEX[unit & 0xf]};
    std::memcpy(to, e, 6);
}

// The data line's text: the compact form rewritten into room made once for
// the whole text (each byte followed by a space at most, outside the escapes,
// which make room for themselves), the notable bytes found sixteen at a time
// and the runs between them copied whole.
void append_stream_data(std::string& out, std::string_view json) {
    const char* in = json.data();
    const std::size_t n = json.size();
    std::size_t w = out.size();
    out.resize(w + 2 * n);
    char* o = out.data();
    bool in_string = false;
    std::size_t run = 0;  // the first byte not yet copied
    std::size_t pos = 0;  // the first byte not yet looked at
    auto copy_run = [&](std::size_t to) {
        std::memcpy(o + w, in + run, to - run);
        w += to - run;
    };
    for (std::size_t block = 0; block < n; block += 16) {
        const std::size_t count = std::min<std::size_t>(16, n - block);
        const Notable notable = notable_bytes(in + block, count);
        // An escape or a character that crossed into this block was handled
        // with the block before: its bytes here are skipped.
        while (pos < block + count) {
            const unsigned from = pos > block ? ~((1u << (pos - block)) - 1) : ~0u;
            const unsigned hits = (in_string ? notable.inside : notable.outside) & from;
            if (hits == 0) {
                pos = block + count;
                break;
            }
            const std::size_t k = block + static_cast<std::size_t>(__builtin_ctz(hits));
            const auto c = static_cast<unsigned char>(in[k]);
            if (c == '"') {
                in_string = !in_string;
                pos = k + 1;
            } else if (!in_string) {
                copy_run(k + 1);
                o[w++] = ' ';
                run = pos = k + 1;
            } else if (c == '\\') {
                pos = k + 2;  // the escaped character, whatever it is
            } else {
                copy_run(k);
                std::uint32_t cp = c;
                std::size_t length = 1;
                if (c >= 0xF0) cp = c & 0x07, length = 4;
                else if (c >= 0xE0) cp = c & 0x0F, length = 3;
                else if (c >= 0xC0) cp = c & 0x1F, length = 2;
                if (k + length > n) throw ValueError("JSON string is not valid UTF-8");
                for (std::size_t x = 1; x < length; ++x)
                    cp = (cp << 6) | (static_cast<unsigned char>(in[k + x]) & 0x3F);
                const std::size_t room = w + 12 + 2 * (n - k - length);
                if (room > out.size()) {
                    out.resize(room);
                    o = out.data();
                }
                if (cp >= 0x10000) {
                    const std::uint32_t v = cp - 0x10000;
                    write_unit(o + w, 0xD800 + (v >> 10));
                    write_unit(o + w + 6, 0xDC00 + (v & 0x3FF));
                    w += 12;
                } else {
                    write_unit(o + w, cp);
                    w += 6;
                }
                run = pos = k + length;
            }
        }
    }
    copy_run(n);
    out.resize(w);
}

}  // namespace

// The compact UTF-8 form differs from the stream's only in its separators
// and in the characters outside ASCII (escaped here, with surrogate pairs
// past U+FFFF, and DEL), which only its strings hold; the escapes it already
// has are the same in both.
void append_event_stream_message(std::string& out, std::int64_t sequence, std::string_view kind,
                                 std::string_view json) {
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, sequence);
    out.append("id: ", 4);
    out.append(digits, written.ptr);
    out.append("\nevent: ", 8);
    out += kind;
    out.append("\ndata: ", 7);
    append_stream_data(out, json);
    out.append("\n\n", 2);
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

namespace {

struct Round {
    std::string text;
    bool full = false;  // a whole round: more may follow at once
    Nat cursor;
};

Round read_round(const EventMessageRead& messages_after,
                 const std::function<std::vector<domain::JobEvent>(const Nat&)>& events_after, Nat cursor,
                 std::string buffer) {
    Round out;
    out.cursor = std::move(cursor);
    buffer.clear();
    out.text = std::move(buffer);
    if (messages_after) {
        EventMessages read = messages_after(out.cursor, out.text);
        if (read.count > 0) out.cursor = read.last_sequence;
        out.full = read.count >= EVENT_STREAM_ROUND;
        return out;
    }
    std::size_t count = 0;
    for (const domain::JobEvent& event : events_after(out.cursor)) {
        out.text += event_stream_message(event);
        out.cursor = event.sequence;
        ++count;
    }
    out.full = count >= EVENT_STREAM_ROUND;
    return out;
}

}  // namespace

namespace {

// Memory for rounds' text, kept from one stream to the next. A round's text
// is most of a MiB; made in fresh memory for each stream, its first round
// costs the first touch of every page again, which on a loaded virtual
// machine takes longer than reading and writing the round itself. A few
// buffers of a bounded size are kept, enough for the streams that usually
// run at once.
class RoundMemory {
public:
    std::string take() {
        std::lock_guard lock(mutex_);
        if (kept_.empty()) return {};
        std::string buffer = std::move(kept_.back());
        kept_.pop_back();
        return buffer;
    }
    void give(std::string buffer) {
        if (buffer.capacity() == 0 || buffer.capacity() > LARGEST) return;
        buffer.clear();
        std::lock_guard lock(mutex_);
        if (kept_.size() < KEPT) kept_.push_back(std::move(buffer));
    }

private:
    static constexpr std::size_t KEPT = 4;
    static constexpr std::size_t LARGEST = std::size_t(4) << 20;
    std::mutex mutex_;
    std::vector<std::string> kept_;
};

RoundMemory& round_memory() {
    static RoundMemory memory;
    return memory;
}

}  // namespace

JobEventStream::~JobEventStream() { round_memory().give(std::move(spare_)); }

// The store's read and the messages' text are made on a worker thread: a
// long log read by several clients takes no time of the loop beyond the
// writes. The work holds copies of what it reads with, not the stream.
asio::awaitable<JobEventStream::Drained> JobEventStream::drain_round() {
    std::string buffer = spare_.capacity() > 0 ? std::exchange(spare_, std::string()) : round_memory().take();
    auto work = [messages_after = messages_after_, events_after = source_.events_after, cursor = cursor_,
                 buffer = std::move(buffer)]() mutable {
        return read_round(messages_after, events_after, cursor, std::move(buffer));
    };
    Round round = co_await offload(std::move(work));
    cursor_ = std::move(round.cursor);
    co_return Drained{std::move(round.text), round.full};
}

void JobEventStream::recycle(std::string written) {
    written.clear();
    if (written.capacity() > spare_.capacity()) std::swap(spare_, written);
    round_memory().give(std::move(written));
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
    Drained round = co_await drain_round();
    if (round.full) co_return std::move(round.text);
    if (closing_) {
        ended_ = true;
        co_return std::move(round.text);
    }
    // The job's state is a store read too, made where the rounds are.
    auto read_job = source_.job;
    std::optional<domain::Job> job = co_await offload(std::move(read_job));
    if (!follow_ || !job || domain::is_terminal(job->state)) {
        closing_ = true;
        Drained rest = co_await drain_round();
        round.text += rest.text;
        if (!rest.full) ended_ = true;
        co_return std::move(round.text);
    }
    round.text += KEEPALIVE_MESSAGE;
    waiting_ = true;
    co_return std::move(round.text);
}

}  // namespace quvela::api
