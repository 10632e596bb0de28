#include "config/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace config {

namespace {

// Far beyond any real configuration; it stops a path such as /dev/zero from taking all memory.
constexpr size_t maxConfigBytes = size_t{64} << 20;

}  // namespace

base::Result<std::string> readConfigFile(const std::string& path) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        return base::systemError("open " + path, errno);
    }
    base::UniqueFd fd(raw);
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::systemError("read " + path, errno);
        }
        if (n == 0) {
            return content;
        }
        if (content.size() + static_cast<size_t>(n) > maxConfigBytes) {
            return base::systemError("read " + path, EFBIG);
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace config
