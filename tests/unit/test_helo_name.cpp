/*
 * Checks how a HELO name is derived from a host name and hosts-file text, which strings may be
 * sent as a HELO argument, and how a hosts path that is no ordinary file is treated. The first two
 * tests are tables of in-memory strings; the third builds real file system entries in a scratch
 * directory and runs each lookup under a time limit. Where the listing gives nothing usable the
 * host name itself is expected, and where that is unusable too, "localhost".
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "probes/helo_name.h"
#include "scratch_files.h"

namespace {

TEST(HeloName, FromTheMachinesOwnConfiguration) {
    struct Case {
        const char* hostname;
        const char* hosts;
        const char* want;
    };
    const Case cases[] = {
        {"mx1.example.org", "", "mx1.example.org"},
        {"mx1", "127.0.0.1 localhost\n127.0.1.1 mx1.example.org mx1\n", "mx1.example.org"},
        {"mx1", "# 127.0.1.1 mx1.wrong.org mx1\n\t127.0.1.1\tmx1.example.org  mx1 # here\n", "mx1.example.org"},
        {"mx1", "127.0.1.1 mx1 mx1.example.org\n", "mx1"},                 // the first name decides
        {"mx1", "127.0.1.1 mx1\n127.0.1.2 mx1.example.org mx1\n", "mx1"},  // so does the first line
        {"mx1", "127.0.1.1 mx10.example.org mx10\n", "mx1"},
        {"mx1", "127.0.1.1 bad_name.example.org mx1\n", "mx1"},
        {"mx1", "", "mx1"},
        {"", "", "localhost"},
        {"name with blank", "", "localhost"},
        // A file written with CR LF line ends, and names in another letter case.
        {"mx1", "127.0.0.1 localhost\r\n127.0.1.1 mx1.example.org mx1\r\n", "mx1.example.org"},
        {"mx1", "127.0.1.1 mx1.example.org\tmx1\r\n", "mx1.example.org"},
        {"mx1", "127.0.1.1 mx1.example.org mx1 # comment\r\n", "mx1.example.org"},
        {"mx1", "127.0.1.1 MX1.Example.ORG MX1\n", "MX1.Example.ORG"},
        {"Mx1", "127.0.1.1 mx1.example.org mx1\r\n", "mx1.example.org"},
        {"mx1", "127.0.1.1 Mx1\r\n127.0.1.2 mx1.example.org mx1\n", "mx1"},  // still the first line
        {"mx1", "127.0.1.1 mx1.example.org mx1\r\r\n", "mx1"},               // only one CR is a line end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(probes::heloNameFrom(c.hostname, c.hosts), c.want) << c.hostname << " / " << c.hosts;
    }
}

TEST(HeloName, ArgumentsThatMayBeSent) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The NUL case passes its length of 3, because a string built from the bare literal would end
    // at the NUL and test just "a". The 64 letters are one more than a DNS label may have.
    const Case cases[] = {
        {"mail.example.org", true},
        {"localhost", true},
        {"a-b.c1", true},
        {"[192.0.2.1]", true},
        {"[IPv6:2001:db8::1]", true},
        {"", false},
        {"-a.example", false},
        {"a..b", false},
        {"a.b.", false},
        {"a b", false},
        {"a\r\nMAIL FROM:<x>", false},
        {std::string("a\0b", 3), false},
        {"[2001:db8::1]", false},
        {"[IPv6:192.0.2.1]", false},
        {"[example.org]", false},
        {"192.0.2.1]", false},
        {std::string(64, 'a') + ".org", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(probes::isHeloArgument(c.text), c.valid) << c.text;
    }
}

// The hosts file is read only when it is a regular file of a sane size, and never waited on.
TEST(HeloName, HostsFileIsReadOnlyWhenItIsARegularFile) {
    scratch::Directory dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string listing = "127.0.1.1 mx1.example.org mx1\n";
    scratch::writeFile(dir / "hosts", listing, 0644);
    // Nothing writes to this FIFO, so a plain blocking open for reading would hang on it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(dir / "directory");
    // Sparse: past the bound without taking the disk space.
    scratch::writeFile(dir / "huge", listing, 0644);
    // One byte over 16 MiB. The listing is still at the start, so a lookup that ignored the size
    // would find mx1.example.org and fail the "mx1" expected below.
    ASSERT_EQ(::truncate((dir / "huge").c_str(), (off_t{16} << 20) + 1), 0);

    struct Case {
        std::string path;
        const char* want;
    };
    const Case cases[] = {
        {dir / "hosts", "mx1.example.org"},
        {dir / "fifo", "mx1"},
        {dir / "directory", "mx1"},
        {dir / "huge", "mx1"},
        {dir / "absent", "mx1"},
        {"/dev/zero", "mx1"},
    };
    for (const Case& c : cases) {
        std::string got;
        bool returned = scratch::returnsWithin([&] { got = probes::heloNameWithHostsFile("mx1", c.path); },
                                               std::chrono::seconds(5), dir / "fifo");
        // This must end the test, since `got` means something only after the lookup has returned.
        ASSERT_TRUE(returned) << c.path << " was waited on";
        EXPECT_EQ(got, c.want) << c.path;
    }
}

}  // namespace
