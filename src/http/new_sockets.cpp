#include "http/new_sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace http {

int openSocket(int family, int type, int protocol) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return fd >= 0 ? fd : -errno;
}

std::optional<std::set<int>> openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::set<int> fds;
    while (dirent* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != dirfd(dir)) {
            fds.insert(fd);
        }
    }
    closedir(dir);
    return fds;
}

// Every descriptor that appeared while the handle was made is looked at, so the service makes the
// client before its probes open sockets (prepare); a client made again later, after a failure,
// may look at a probe's socket too, which is harmless: all of those are close-on-exec already.
bool closeNewSocketsOnExec(const std::set<int>& before) {
    std::optional<std::set<int>> after = openDescriptors();
    if (!after) {
        return false;
    }
    for (int fd : *after) {
        struct stat info {};
        if (before.count(fd) != 0 || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            continue;
        }
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    return true;
}

}  // namespace http
