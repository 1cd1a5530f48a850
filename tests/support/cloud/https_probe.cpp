// One request with the worker's HTTPS client, built static as the worker
// is: "https_probe [--ca FILE] [--connect-timeout-ms N] URL" prints
// "status N" and the body, or
// "failed KIND" and exits 1. A test program, for the tests that run it in a
// mount namespace whose /etc/hosts sends production names to stand-ins.
#include <chrono>
#include <iostream>
#include <string>

#include "support/cloud/worker_https_seams.hpp"

int main(int argc, char** argv) {
    using namespace quvela::worker;
    std::string ca;
    std::string url;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--ca" && i + 1 < argc) ca = argv[++i];
        else if (argument == "--connect-timeout-ms" && i + 1 < argc)
            connect_timeout = std::chrono::milliseconds(std::stoll(argv[++i]));
        else url = argument;
    }
    if (url.empty()) {
        std::cerr << "usage: https_probe [--ca FILE] [--connect-timeout-ms N] URL\n";
        return 2;
    }
    try {
        testing::SeamedClient client(ca);
        https::Request request;
        request.url = url;
        request.connect_timeout = connect_timeout;
        const https::Response response = client.perform(request);
        std::cout << "status " << response.status << "\n" << response.body;
        return 0;
    } catch (const https::HttpError& failed) {
        std::cout << "failed " << https::to_text(failed.failure()) << "\n";
    } catch (const WorkerError& failed) {
        std::cout << "failed " << failed.kind() << "\n";
    }
    return 1;
}
