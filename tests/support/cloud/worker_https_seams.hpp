// The worker's HTTPS client with the tests' seams: trust in a test CA alone
// (or, with no CA file, the system's bundle), production names sent to
// loopback ports without a lookup, and back-off waits only recorded.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "https_client.hpp"

namespace quvela::worker::testing {

class SeamedClient : public https::Client {
public:
    explicit SeamedClient(std::string ca_file, std::vector<std::string> connect_to = {})
        : Client(TestSeams{std::move(ca_file), std::move(connect_to),
                           [this](std::chrono::milliseconds wait) { waits_.push_back(wait); },
                           [this](const https::Request& request) {
                               https::Request seen;
                               seen.method = request.method;
                               seen.url = request.url;
                               seen.headers = request.headers;
                               sent_.push_back(std::move(seen));
                           }}) {}
    const std::vector<std::chrono::milliseconds>& backoffs() const { return waits_; }
    // Every attempt's request as it went out (without its body), oldest first.
    const std::vector<https::Request>& sent() const { return sent_; }
    void clear_sent() { sent_.clear(); }

private:
    std::vector<std::chrono::milliseconds> waits_;
    std::vector<https::Request> sent_;
};

}  // namespace quvela::worker::testing
