// The control plane's program as the browser tests run it against the
// stand-in model server: the same server mode, with the provider clients'
// transport trusting the certificate in QUVELA_TEST_MODEL_CA besides none of
// the system's. Built only with the tests; the control plane's own program
// has no way to trust another certificate authority.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/server_mode.hpp"
#include "support/ai/model_server.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    quvela::api::ServerCustomization customization;
    if (const char* ca = std::getenv("QUVELA_TEST_MODEL_CA"); ca && *ca)
        customization.ai_transport = std::make_shared<quvela::ai::testing::TrustingTransport>(ca);
    return quvela::api::run_server_mode(args, std::cout, std::cerr, customization);
}
