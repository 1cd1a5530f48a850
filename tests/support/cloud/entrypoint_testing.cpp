// The worker program as its tests run it: the same command line, with S3
// stages served from the directory store rooted at QUVELA_TEST_STORE_ROOT.
// A test program: the product's worker has no such store.
#include <cstdlib>
#include <iostream>

#include "entry.hpp"
#include "support/cloud/directory_store.hpp"

int main(int argc, char** argv) {
    using namespace quvela::worker;
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const char* root = std::getenv("QUVELA_TEST_STORE_ROOT");
    return entry_main(
        arguments,
        [root](const StageLocation& location) -> std::unique_ptr<ObjectStore> {
            if (!root || location.kind != StoreKind::s3) return nullptr;
            return std::make_unique<testing::DirectoryStore>(root, location.bucket);
        },
        std::cout, std::cerr);
}
