/*
 * Puts one script on the test host under four role names and exchanges plain files with it in a
 * state directory. The constructor writes the identity there, inject() and clear() add and remove
 * empty marker files, and calls() reads a log back. What this side creates there is handed to the
 * remote user. package_digest() reads the installed copies, so install() with the same suffix has
 * to come first.
 */
#include "support/custom/site_wrappers.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/digest.hpp"

namespace quvela::testing {

namespace fs = std::filesystem;

namespace {
constexpr const char* ROLES[] = {"probe", "submit", "status", "cancel"};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

SiteWrappers::SiteWrappers(const PrivateSshd& sshd, std::string adapter_id, std::string wrapper_version)
    : sshd_(sshd),
      adapter_id_(std::move(adapter_id)),
      wrapper_version_(std::move(wrapper_version)),
      state_(sshd.fake_bin().parent_path() / "site-state") {
    fs::create_directories(state_);
    std::ofstream(state_ / "identity.json", std::ios::trunc)
        << "{\"adapter_id\": \"" << adapter_id_ << "\", \"wrapper_version\": \"" << wrapper_version_ << "\"}\n";
    sshd_.give_to_remote_user(state_);
}

void SiteWrappers::install(const std::string& suffix) const {
    const std::string script = read_text(QUVELA_SITE_WRAPPER_SCRIPT);
    // read_text() does not report a failed open; it returns an empty string, so emptiness is the
    // check for both cases.
    if (script.empty()) throw std::runtime_error("site wrappers: cannot read " + std::string(QUVELA_SITE_WRAPPER_SCRIPT));
    for (const char* role : ROLES) sshd_.add_fake_program(std::string("quvela-site-") + role + suffix, script);
}

std::string SiteWrappers::package_digest(const std::string& suffix) const {
    std::string listing;
    for (const char* role : ROLES) {
        const std::string name = std::string("quvela-site-") + role + suffix;
        // Names and contents both count, in the order of ROLES, so reordering that array changes
        // the digest.
        listing += sha256_file(sshd_.fake_bin() / name) + "  " + name + "\n";
    }
    return sha256_hex(listing);
}

void SiteWrappers::inject(const std::string& name) const {
    std::ofstream(state_ / name, std::ios::trunc) << "";
    sshd_.give_to_remote_user(state_ / name);
}

void SiteWrappers::clear(const std::string& name) const { fs::remove(state_ / name); }

std::vector<std::string> SiteWrappers::calls() const {
    std::ifstream in(state_ / "calls");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::size_t SiteWrappers::calls_of(const std::string& role) const {
    std::size_t n = 0;
    // The added space makes the role match as a whole word, at the start of the line only.
    for (const std::string& call : calls()) n += call.rfind(role + " ", 0) == 0;
    return n;
}

}  // namespace quvela::testing
