// Our fake of the Globus command-line client (globus_fake.py, run by Debian's
// python3): a wrapper program named like the CLI that hands the fake its
// state folder, collections that map Globus paths onto local directories,
// injected faults and task outcomes, and what each run saw (its arguments and
// its environment).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "portable/json.hpp"

namespace quvela::testing {

class FakeGlobus {
public:
    // The wrapper at dir/bin/globus, the state in dir/state.
    explicit FakeGlobus(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(state() / "tasks");
        install(executable());
        save(Json::object({{"collections", Json::object()}, {"faults", Json::array()}, {"task_plans", Json::array()}}));
    }

    std::filesystem::path executable() const { return dir_ / "bin" / "globus"; }
    std::filesystem::path state() const { return dir_ / "state"; }

    // The same wrapper at another place (a fallback location, for one).
    void install(const std::filesystem::path& path) const {
        std::filesystem::create_directories(path.parent_path());
        files::write_atomic(path,
                            "#!/bin/sh\nexec /usr/bin/python3 " + std::string(QUVELA_GLOBUS_FAKE_SCRIPT) +
                                " --fake-state '" + state().string() + "' \"$@\"\n",
                            {.mode = 0755, .sync = false});
    }

    // Globus paths below `path_root` of `collection` are files below `directory`.
    void add_collection(const Uuid& collection, const std::filesystem::path& directory,
                        const std::string& path_root = "/") const {
        Json config = load();
        Json collections = config.at("collections")
                               .with(collection.str(), Json::object({{"directory", Json(directory.string())},
                                                                     {"path_root", Json(path_root)}}));
        save(config.with("collections", collections));
    }
    // {"command", "exit", "stderr", "stdout", "output_bytes", "invalid_utf8",
    // "malformed", "sleep", "times", "after", "skip"}: see globus_fake.py.
    void add_fault(const Json& fault) const { append("faults", fault); }
    // {"outcome", "active_polls", "fatal_error"}, taken by the next new task.
    void add_task_plan(const Json& plan) const { append("task_plans", plan); }
    void clear_faults() const { save(load().with("faults", Json::array())); }
    void set_logged_in(bool logged_in) const { save(load().with("logged_in", Json(logged_in))); }

    // Each run: {"argv": [...], "env": {...}}.
    std::vector<Json> calls() const {
        std::vector<Json> out;
        const auto text = files::read_file_if_exists(state() / "calls.jsonl");
        if (!text) return out;
        for (const std::string& line : text::split(*text, '\n'))
            if (!line.empty()) out.push_back(parse_json(line));
        return out;
    }
    // The runs whose arguments begin with `first` (and `second`).
    std::vector<Json> calls_of(const std::string& first, const std::string& second = "") const {
        std::vector<Json> out;
        for (const Json& call : calls()) {
            const Json& argv = call.at("argv");
            if (argv.size() == 0 || argv.at(0).as_string() != first) continue;
            if (!second.empty() && (argv.size() < 2 || argv.at(1).as_string() != second)) continue;
            out.push_back(call);
        }
        return out;
    }
    std::size_t task_count() const {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(state() / "tasks"))
            n += entry.path().extension() == ".json" ? 1 : 0;
        return n;
    }

private:
    Json load() const { return parse_json(files::read_file(state() / "config.json")); }
    void save(const Json& config) const {
        files::write_atomic(state() / "config.json", write_json(config, JsonFormat::indent2()), {.sync = false});
    }
    void append(const std::string& key, const Json& item) const {
        Json config = load();
        JsonArray items = config.at(key).as_array();
        items.push_back(item);
        save(config.with(key, Json(std::move(items))));
    }

    std::filesystem::path dir_;
};

}  // namespace quvela::testing
