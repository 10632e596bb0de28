#include "config/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "errno_text.h"
#include "unique_fd.h"

namespace config {

namespace {

// Far beyond any real configuration; it stops a path such as /dev/zero from taking all memory.
constexpr size_t maxConfigBytes = size_t{64} << 20;

}  // namespace

MaybeError readConfigFile(const std::string& path, std::string& content) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        return makeError("open " + path + ": " + errnoText(errno));
    }
    UniqueFd fd(raw);
    content.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return makeError("read " + path + ": " + errnoText(errno));
        }
        if (n == 0) {
            return std::nullopt;
        }
        if (content.size() + static_cast<size_t>(n) > maxConfigBytes) {
            content.clear();
            return makeError("read " + path + ": " + errnoText(EFBIG));
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace config
