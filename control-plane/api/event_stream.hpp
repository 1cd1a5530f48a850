// The job event stream: server-sent events read from the store in rounds.
// Each round sends the events after the cursor, then ends the stream when
// the job is terminal (or gone, or the client asked not to follow), else
// sends a keep-alive and waits for the next round. Before ending it reads
// once more, so that events appended between its last read and the state
// check (usually the terminal "state" event itself) are still delivered.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "domain/records.hpp"
#include "core/duration.hpp"
#include "core/nat.hpp"

namespace quvela::api {

inline constexpr std::string_view LAST_EVENT_ID_ERROR = "Last-Event-ID must be a non-negative event sequence.";
inline constexpr std::string_view KEEPALIVE_MESSAGE = ": keepalive\n\n";
// A long log goes out in rounds of at most this many events, each its own
// store read, made with its messages on a worker thread: the loop only
// writes them, so a round can be long enough that the hand-over between
// threads costs little beside it, and the reply's memory stays bounded.
inline constexpr std::size_t EVENT_STREAM_ROUND = 2000;

// One event as a stream message: "id:", "event:" and "data:" lines and an
// empty line; the data is the event's JSON on one line with ", " and ": "
// separators and every character outside ASCII escaped.
std::string event_stream_message(const domain::JobEvent& event);

// The same message from an event's sequence, kind and JSON text in the
// record's compact UTF-8 form: the text is rewritten to the stream's form
// without being parsed again.
void append_event_stream_message(std::string& out, std::int64_t sequence, std::string_view kind,
                                 std::string_view compact_json);

// The value of a Last-Event-ID header: decimal digits from 0 to the largest
// event sequence; nullopt for anything else.
std::optional<Nat> parse_last_event_id(std::string_view value);

// Where a stream reads from; the store's reads in the service. A read may
// stop after EVENT_STREAM_ROUND events.
struct EventStreamSource {
    std::function<std::vector<domain::JobEvent>(const Nat& after)> events_after;
    std::function<std::optional<domain::Job>()> job;
};

// A read of the events after the cursor as stream messages appended to
// `out` (the store's text, not its records): their count and the last
// sequence. It may stop after EVENT_STREAM_ROUND events.
struct EventMessages {
    std::size_t count = 0;
    Nat last_sequence;
};
using EventMessageRead = std::function<EventMessages(const Nat& after, std::string& out)>;

class JobEventStream : public BodyStream {
public:
    JobEventStream(EventStreamSource source, Nat cursor, bool follow,
                   Duration interval = std::chrono::seconds(1));
    ~JobEventStream() override;
    JobEventStream(const JobEventStream&) = delete;
    JobEventStream& operator=(const JobEventStream&) = delete;
    asio::awaitable<std::optional<std::string>> next() override;
    void recycle(std::string written) override;
    // Reads the events with `read` instead of the source's events_after.
    void read_messages_with(EventMessageRead read) { messages_after_ = std::move(read); }

private:

    struct Drained {
        std::string text;
        bool full = false;  // a whole round: more may follow at once
    };
    asio::awaitable<Drained> drain_round();

    EventStreamSource source_;
    EventMessageRead messages_after_;
    Nat cursor_;
    bool follow_;
    Duration interval_;
    bool waiting_ = false;
    bool ended_ = false;
    bool closing_ = false;  // the end was seen; what is left is sent
    std::string spare_;     // a written round's memory, for the next round's text
};

}  // namespace quvela::api
