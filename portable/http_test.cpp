/*
 * Tests the sinks against real descriptors and the retry rules against tables of cases, with no
 * network. The file sink is driven through a refusal, a restart and a full body, and the file is
 * then read back to see what was really left on disk.
 */
#include "portable/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quvela::http {
namespace {

// A fresh empty file in the temporary directory, removed when the object goes out of scope, also
// when an ASSERT leaves the test early.
struct ScratchFile {
    std::filesystem::path path;
    ScratchFile() {
        std::string name = (std::filesystem::temp_directory_path() / "quvela-http-test-XXXXXX").string();
        // mkstemp overwrites the X's in place, so the path is taken from the name only after the
        // call.
        const int fd = ::mkstemp(name.data());
        if (fd >= 0) ::close(fd);
        path = name;
    }
    ~ScratchFile() { std::filesystem::remove(path); }
};

// Opens the file anew and so reads from its first byte, wherever the offset of the descriptor
// under test stands.
std::string contents(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    char buffer[256];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return out;
}

TEST(HttpSinks, AFileSinkKeepsToItsCapStartsOverFromItsOffsetAndTellsAFailedWrite) {
    ScratchFile file;
    const int fd = ::open(file.path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Four bytes written ahead of the sink make its starting offset 4, so a restart that truncated
    // to 0 would lose "head".
    ASSERT_EQ(::write(fd, "head", 4), 4);
    {
        FileSink sink(fd, 5);
        EXPECT_TRUE(sink.write("abc"));
        EXPECT_FALSE(sink.write("def"));  // one byte past the cap
        EXPECT_TRUE(sink.restart());
        // Exactly the cap of 5 fits, which also shows that the restart reset the count of 3 left
        // by "abc".
        EXPECT_TRUE(sink.write("abcde"));
        EXPECT_EQ(sink.written(), 5u);
    }
    ::close(fd);
    EXPECT_EQ(contents(file.path), "headabcde");

    // A descriptor that takes no bytes: a failure of the file, not a reply
    // over its cap.
    const int read_only = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    FileSink unwritable(read_only, 1024);
    EXPECT_THROW(unwritable.write("x"), SinkFailure);
    ::close(read_only);

    MemorySink memory(3);
    EXPECT_TRUE(memory.write("ab"));
    // Two bytes with only one left: the refusal must leave "ab" as it was, not store a part.
    EXPECT_FALSE(memory.write("cd"));
    EXPECT_EQ(memory.body(), "ab");
}

TEST(HttpRetryPolicy, WhatIsRetriedAndWhatEndsTheRequest) {
    struct Case {
        Repeat repeat;
        const char* method;
        bool repeatable;
    };
    // Lower-case "head" checks that case is ignored; the last two cases check that the caller's
    // choice overrides the method both ways.
    for (const Case& c :
         {Case{Repeat::by_method, "GET", true}, Case{Repeat::by_method, "head", true},
          Case{Repeat::by_method, "PUT", true}, Case{Repeat::by_method, "DELETE", true},
          Case{Repeat::by_method, "OPTIONS", true}, Case{Repeat::by_method, "POST", false},
          Case{Repeat::by_method, "PATCH", false}, Case{Repeat::safe, "POST", true}, Case{Repeat::never, "GET", false}})
        EXPECT_EQ(repeatable(c.repeat, c.method), c.repeatable) << c.method;

    struct Status {
        long status;
        FailureKind kind;
        bool retried;
    };
    for (const Status& s : {Status{301, FailureKind::redirect, false}, Status{400, FailureKind::refused, false},
                            Status{404, FailureKind::refused, false}, Status{429, FailureKind::throttled, true},
                            Status{500, FailureKind::server, true}, Status{503, FailureKind::server, true}}) {
        EXPECT_EQ(failure_of_status(s.status), s.kind) << s.status;
        EXPECT_EQ(worth_retrying(s.kind), s.retried) << s.status;
    }
    EXPECT_EQ(retry_after({{"retry-after", "1"}, {"x", "y"}, {"retry-after", "7"}}), "7");
    EXPECT_EQ(retry_after({{"x", "y"}}), std::nullopt);
    EXPECT_EQ(safe_service_code("NoSuchKey"), "NoSuchKey");
    EXPECT_EQ(safe_service_code("two words"), std::nullopt);
    // One character over the limit of 128.
    EXPECT_EQ(safe_service_code(std::string(129, 'a')), std::nullopt);
}

}  // namespace
}  // namespace quvela::http
