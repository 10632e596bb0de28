#include "config/read_file.h"

#include <fcntl.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/read_regular_file.h"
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
    // Any file that can be opened: a pipe or /dev/stdin is as good a source as a regular file.
    return base::readToEnd(fd.get(), path, maxConfigBytes);
}

}  // namespace config
