/*
 * Opens a name relative to a directory descriptor, examines the open descriptor rather than the
 * path, and gathers the content in blocks into one string. The path-only form goes through the
 * directory form, which ends in the read loop. The size is tested twice: from the file's metadata
 * before reading, and against the bytes actually received.
 */
#include "base/read_regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace base {

Result<std::string> readRegularFileAt(int directoryFd, const std::string& name, const std::string& path,
                                      std::size_t limit) {
    int raw;
    do {
        raw = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        return systemError("open " + path, errno);
    }
    UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return systemError("stat " + path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return makeError("open " + path + ": not a regular file");
    }
    // A file of exactly `limit` bytes passes; a larger one fails before anything is read.
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        return systemError("read " + path, EFBIG);
    }
    return readToEnd(fd.get(), path, limit);  // the file may grow while it is read: still bounded
}

Result<std::string> readToEnd(int fd, const std::string& path, std::size_t limit) {
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError("read " + path, errno);
        }
        if (n == 0) {
            return content;
        }
        // Tested before appending, so `content` never exceeds the limit: with a limit of 10 and 8
        // bytes held, a block of 2 is kept and a block of 3 fails.
        if (content.size() + static_cast<std::size_t>(n) > limit) {
            return systemError("read " + path, EFBIG);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
    return readRegularFileAt(AT_FDCWD, path, path, limit);
}

}  // namespace base
