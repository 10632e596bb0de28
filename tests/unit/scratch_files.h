#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

// Reading and writing the small files that tests put in their scratch directories.
namespace scratch {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A shell script that runs `body`.
inline void writeScript(const std::filesystem::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body, 0755);
}

// A directory of its own under /tmp, removed with everything in it at the end of its scope.
class Directory {
public:
    Directory() {
        char pattern[] = "/tmp/tw_scratch.XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs `call` on a thread of its own and gives it `limit` to return. A call that is still
// waiting then is released by a writer that opens the FIFO at `fifo` and closes it again (a
// reader blocked in open or read goes on), so the test fails instead of hanging.
template <class Call>
bool returnsWithin(Call call, std::chrono::milliseconds limit, const std::filesystem::path& fifo) {
    auto done = std::async(std::launch::async, std::move(call));
    if (done.wait_for(limit) == std::future_status::ready) {
        return true;
    }
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    return false;
}

}  // namespace scratch
