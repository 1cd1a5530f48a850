#include "compute/local/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compute/local/supervisor_files.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "json.hpp"
#include "redaction.hpp"
#include "text.hpp"
#include "time.hpp"

namespace quvela::compute::local {

Journal::Journal(std::filesystem::path path, std::string provider_job_id)
    : path_(std::move(path)), provider_job_id_(std::move(provider_job_id)) {
    std::optional<std::string> existing = files::read_file_if_exists(path_);
    if (!existing || existing->empty()) return;
    needs_line_end_ = existing->back() != '\n';
    std::string_view rest(*existing);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        try {
            Json record = parse_json(line);
            const Json* sequence = record.is_object() ? record.find("sequence") : nullptr;
            if (sequence && sequence->is_int64() && sequence->as_int64() > last_sequence_)
                last_sequence_ = sequence->as_int64();
        } catch (const Error&) {
        }
    }
}

void Journal::append(std::string_view kind, std::string_view message, std::optional<std::string_view> state) {
    std::string redacted = redact_sensitive_text(message);
    std::string cut(text::cut(redacted, MAX_EVENT_MESSAGE_CHARACTERS));
    std::int64_t sequence = last_sequence_ + 1;
    JsonObject record;
    record.emplace_back("created_at", Json(utc_now().isoformat()));
    record.emplace_back("kind", Json(std::string(kind)));
    record.emplace_back("message", Json(std::move(cut)));
    record.emplace_back("provider_job_id", Json(provider_job_id_));
    record.emplace_back("sequence", Json(sequence));
    record.emplace_back("state", state ? Json(std::string(*state)) : Json());
    std::string line = (needs_line_end_ ? "\n" : "") + supervisor_json_text(Json(std::move(record))) + "\n";

    files::Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) throw FileError("cannot open " + path_.string() + ": " + std::strerror(errno));
    // One write per record: with O_APPEND a reader sees the line whole or a
    // prefix of it, never another record in between.
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError("cannot append to " + path_.string() + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw FileError("cannot sync " + path_.string() + ": " + std::strerror(errno));
    needs_line_end_ = false;
    last_sequence_ = sequence;
}

}  // namespace quvela::compute::local
