// Helpers of the chemistry tests: environment variables set for one test
// and restored after it, and fake interpreters written as shell scripts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quvela::chemistry::testing {

// The scientific Python the tests hand to the toolkit, read once at
// start-up, before any test changes the variable.
inline const std::string SCIENTIFIC_PYTHON = [] {
    const char* value = std::getenv("QUVELA_SCIENTIFIC_PYTHON");
    return std::string(value && *value ? value : "/usr/bin/python3");
}();

class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

inline void write_script(const std::filesystem::path& path, const std::string& body) {
    // Replaced through a rename so that a script being run is never
    // rewritten in place ("text file busy").
    std::filesystem::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary);
        // Tests empty PATH for the toolkit; the scripts keep their tools.
        out << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    }
    ::chmod(temporary.c_str(), 0755);
    std::filesystem::rename(temporary, path);
}

// A fake interpreter: answers the RDKit probe as a working one would, and
// runs `worker` (shell text) for an analysis.
inline void write_fake_interpreter(const std::filesystem::path& path, const std::string& worker) {
    write_script(path,
                 "case \"$2\" in *platform.python_version*) echo '{\"python\": \"3.11.0\", \"rdkit\": \"fake\"}'; "
                 "exit 0;; esac\n" +
                     worker);
}

}  // namespace quvela::chemistry::testing
