// MD5 as Content-MD5 headers carry a body's digest (a check against damage
// on the way, which the storage services make): streamed, or of bytes at
// hand. OpenSSL computes it, as it does SHA-256.
#pragma once

#include <string>
#include <string_view>

namespace quvela {

class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(std::string_view data);
    // The raw digest; the object is spent afterwards.
    std::string raw();

private:
    void* context_;
};
std::string md5_raw(std::string_view data);

}  // namespace quvela
