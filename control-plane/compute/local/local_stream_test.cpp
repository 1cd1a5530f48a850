// The local backend's event stream over real journals: where a read starts
// and how much it takes at a time, and a run whose supervisor ended between
// its final status and its final event.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "compute/local/local_backend.hpp"
#include "compute/local/supervisor_files.hpp"
#include "core/files.hpp"
#include "portable/json.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/eventually.hpp"
#include "support/programs.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quvela::testing::run;

using quvela::testing::control_plane_program;

// The profile the backend needs for staging, submitting and restoring. Runs really start this
// interpreter, so it has to be installed.
domain::ComputeProfile local_profile() {
    domain::ComputeProfile profile;
    profile.name = "this computer";
    profile.backend_type = ComputeBackendType::local;
    profile.config = Json::object({{"scientific_python", Json("/usr/bin/python3")}});
    return domain::build(profile);
}

// Bytes this process has read through system calls so far.
std::uint64_t bytes_read_by_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // Each line is a name with its colon and a number. rchar counts what read calls returned, from
    // the page cache too, so a journal that is already in memory still counts in full.
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// The events in the order they came, and the size of the biggest batch, which shows whether a long
// backlog was split.
struct Received {
    std::vector<BackendEvent> events;
    std::size_t largest_batch = 0;
};

// Runs the stream to its end from the given cursor, the sequence of the last event already seen:
// events after it are delivered, not the one it names.
Received stream(asio::io_context& loop, LocalBackend& backend, const Submission& submission, std::uint64_t cursor) {
    Received out;
    EventSink sink = [&out](std::vector<BackendEvent> batch) -> asio::awaitable<void> {
        out.largest_batch = std::max(out.largest_batch, batch.size());
        for (BackendEvent& e : batch) out.events.push_back(std::move(e));
        co_return;
    };
    run(loop, backend.stream_events(submission, cursor, sink));
    return out;
}

// A finished run's stage directory with a journal of `lines` records, the
// last one its successful exit, written as the supervisor writes them.
Submission finished_stage(LocalBackend& backend, std::int64_t lines) {
    // The same id goes into the control file, the status, every record and the submission, so that
    // they all speak of one job.
    const std::string id = "local-large-journal";
    fs::path stage = backend.work_root() / "large";
    fs::create_directories(stage);
    files::write_atomic(stage / CONTROL_FILE, supervisor_json_text(Json::object({{"provider_job_id", Json(id)}})));
    write_status_file(stage, status_json({.provider_job_id = id,
                                          .state = "succeeded",
                                          .provider_state = "SUCCEEDED",
                                          .exit_code = 0,
                                          .supervisor_pid = 1}));
    std::ofstream journal(stage / EVENTS_FILE);
    for (std::int64_t s = 1; s <= lines; ++s) {
        // With 200,000 lines, records 1 to 199,999 are output without a state, and record 200,000
        // alone carries the final one.
        const bool last = s == lines;
        journal << supervisor_json_text(Json::object(
                       {{"created_at", Json("2026-01-01T00:00:00+00:00")},
                        {"kind", Json(last ? "state" : "stdout")},
                        {"message", Json(last ? "Process exited with code 0"
                                              : "step " + std::to_string(s) + " energy -1234.5678 kJ/mol")},
                        {"provider_job_id", Json(id)},
                        {"sequence", Json(s)},
                        {"state", last ? Json("succeeded") : Json()}}))
                << "\n";
    }
    // Writes out what the stream still buffers. Without it the end of the journal, with the final
    // event, could be missing when the backend reads it.
    journal.close();
    // The run was never submitted, so the caller has to pass this to restore_submission before
    // streaming.
    Submission submission;
    submission.staged_job_id = Uuid::random_v4();
    submission.provider_job_id = id;
    submission.metadata = Json::object({{"staged_root", Json(stage.string())}});
    return domain::build(submission);
}

// Measures how much the process reads when a monitor starts near the end of a long journal, then
// reads all of it to check the size of the batches.
TEST(LocalStream, AMonitorStartReadsALargeJournalNearItsCursorInBoundedBatches) {
    constexpr std::int64_t lines = 200'000;  // about 25 MB of journal
    quvela::testing::TempDir dir;
    LocalBackend backend({dir / "local-jobs", control_plane_program()});
    asio::io_context loop;
    Submission submission = finished_stage(backend, lines);
    run(loop, backend.restore_submission(submission, local_profile()));
    const auto journal_size = fs::file_size(dir / "local-jobs/large" / EVENTS_FILE);
    // Keeps the limit below meaningful: a quarter of the journal is then at least 5 MB, far more
    // than a few events need.
    ASSERT_GT(journal_size, 20'000'000u);

    // Cursor 199,995 leaves the events 199,996 to 200,000, which are five. Cursor 200,000 leaves
    // none, and the stream must still end instead of waiting for more.
    struct Case {
        const char* name;
        std::uint64_t cursor;
        std::size_t expected;
    } cases[] = {{"a few events behind", lines - 5, 5},
                 {"everything recorded, the final event too", lines, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The difference takes in everything the process reads meanwhile, so the limit is a broad
        // share of the journal and not an exact count.
        const std::uint64_t before = bytes_read_by_process();
        Received got = stream(loop, backend, submission, c.cursor);
        const std::uint64_t read = bytes_read_by_process() - before;
        ASSERT_EQ(got.events.size(), c.expected);
        for (std::size_t i = 0; i < got.events.size(); ++i) EXPECT_EQ(got.events[i].sequence, Nat(c.cursor + 1 + i));
        if (c.expected) EXPECT_EQ(got.events.back().message, "Process exited with code 0");
        EXPECT_LT(read, journal_size / 4) << "the journal was read from its start";
    }

    // From the start, the backlog comes in batches of a bounded size.
    Received all = stream(loop, backend, submission, 0);
    ASSERT_EQ(all.events.size(), static_cast<std::size_t>(lines));
    // Looks at every 9973rd event, 21 in all, which together with the count and the last sequence
    // would show a shift without 200,000 checks.
    for (std::size_t i = 0; i < all.events.size(); i += 9973) EXPECT_EQ(all.events[i].sequence, Nat(i + 1));
    EXPECT_EQ(all.events.back().sequence, Nat(lines));
    // The backend was built without limits of its own, so the default ones apply.
    EXPECT_LE(all.largest_batch, JournalReader::Limits{}.max_events);
}

// Runs a script under the real supervisor to its end, then takes the final
// event out of its journal, as a supervisor killed between its final status
// and its final event leaves it.
struct EndedWithoutFinalEvent {
    // The last sequence is that of the last event kept, one below the one taken out.
    Submission submission;
    std::int64_t last_sequence = 0;
};

// Waits until both the status and the journal are final, then rewrites the journal without its
// last line. What remains is a stage with a terminal status whose journal stops one event early.
EndedWithoutFinalEvent run_and_drop_final_event(asio::io_context& loop, LocalBackend& backend, const fs::path& bundles,
                                                const std::string& script) {
    JobBundle bundle = compute::testing::script_bundle(bundles, script);
    StagedJob staged = run(loop, backend.stage(bundle, local_profile()));
    EndedWithoutFinalEvent out;
    out.submission = run(loop, backend.submit(staged, local_profile()));
    const fs::path stage = staged.staged_root;
    const quvela::testing::Deadline deadline(60s);
    // The supervisor writes its final status first and its final event
    // after: wait for both, so that the line taken out is the final event
    // and nothing is appended behind the edit.
    auto final_event_written = [&] {
        const std::string text = files::read_file(stage / EVENTS_FILE);
        // A journal not ending in a line feed is still being written, and its last line might not
        // parse. The length check keeps the subtraction below from wrapping around.
        if (text.size() < 2 || text.back() != '\n') return false;
        // The search starts before the closing line feed. In "a\nb\n" it starts at index 2, finds
        // index 1 and gives "b\n". With a single line nothing is found, and npos + 1 wraps to 0,
        // which takes the whole text.
        const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
        const Json event = parse_json(last);
        // Output events have no state, so the type is checked before the state is read as text.
        return event.at("kind").as_string() == "state" && event.at("state").is_string() &&
               event.at("state").as_string() != "running" && event.at("state").as_string() != "submitted" &&
               event.at("state").as_string() != "canceling";
    };
    while (true) {
        std::string text = files::read_file(stage / STATUS_FILE);
        const std::string state = parse_json(text).at("state").as_string();
        // The journal is looked at only after the status has left running, the order in which the
        // supervisor writes them.
        if (state != "running" && final_event_written()) break;
        // An exception, because an ASSERT cannot be used in a function that returns a value.
        if (deadline.passed()) throw std::runtime_error("the run did not end");
        std::this_thread::sleep_for(20ms);
    }
    std::string journal = files::read_file(stage / EVENTS_FILE);
    journal.pop_back();  // the final line feed
    // Cuts behind the line feed of the line before: "a\nb\nc" becomes "a\nb\n", so the journal
    // still ends in a whole record.
    journal.resize(journal.rfind('\n') + 1);
    files::write_atomic(stage / EVENTS_FILE, journal);
    // Without its closing line feed, the last one left in the text is the one in front of the last
    // record kept.
    std::string kept = journal.substr(0, journal.size() - 1);
    out.last_sequence = parse_json(kept.substr(kept.rfind('\n') + 1)).at("sequence").as_int64();
    return out;
}

// Covers one run that succeeds and one that fails, so the state and the exit code in the supplied
// event must both come from the status.
TEST(LocalStream, ATerminalStatusWithoutItsFinalEventGivesThatEventFromTheStatus) {
    struct Case {
        const char* script;
        JobState state;
        const char* message;
    } cases[] = {{"print('done')\n", JobState::succeeded, "Process exited with code 0"},
                 {"import sys\nprint('broken')\nsys.exit(3)\n", JobState::failed, "Process exited with code 3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        quvela::testing::TempDir dir;
        LocalBackend backend({dir / "local-jobs", control_plane_program()});
        asio::io_context loop;
        EndedWithoutFinalEvent ended = run_and_drop_final_event(loop, backend, dir / "bundles", c.script);
        Received got = stream(loop, backend, ended.submission, 0);
        ASSERT_FALSE(got.events.empty());
        const BackendEvent& last = got.events.back();
        EXPECT_EQ(last.state, c.state);
        EXPECT_EQ(last.message, c.message);
        // The supplied event takes the next free number. For the first script, submitted, running
        // and "done" are 1 to 3, so it becomes 4, as the one taken out was.
        EXPECT_EQ(last.sequence, Nat(static_cast<std::uint64_t>(ended.last_sequence + 1)));
        EXPECT_EQ(last.provider_job_id, ended.submission.provider_job_id);
        // The kept events and exactly one more, so nothing is lost or given twice.
        EXPECT_EQ(got.events.size(), static_cast<std::size_t>(ended.last_sequence + 1));
    }
}

}  // namespace
}  // namespace quvela::compute::local
