#include "pftables/program_search.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <variant>

#include "errno_text.h"
#include "unique_fd.h"

namespace pftables {

namespace {

using Clock = std::chrono::steady_clock;

// Only used where the kernel has no pidfd_open.
constexpr auto waitPollPause = std::chrono::milliseconds(10);

// stat() follows symbolic links, so a link is judged by its target.
bool qualifies(const std::string& candidate) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) {
        return false;
    }
    return !S_ISDIR(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

class SpawnFileActions {
public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

Error systemError(const char* what, int number) { return makeError(std::string(what) + ": " + errnoText(number)); }

std::variant<UniqueFd, Error> openNullDevice(int flags) {
    for (;;) {
        int fd = ::open("/dev/null", flags | O_CLOEXEC);
        if (fd >= 0) {
            return UniqueFd(fd);
        }
        if (errno != EINTR) {
            return systemError("open /dev/null", errno);
        }
    }
}

// Starts the program; the null-device descriptors live only until it has started or failed to.
std::variant<pid_t, Error> startProgram(const std::string& path, const std::string& name,
                                        const std::vector<std::string>& args) {
    // Opened in this order, each descriptor is at least the one before it, so no dup2 below
    // overwrites a descriptor that a later dup2 still reads, even when 0, 1 or 2 were closed.
    UniqueFd nullDevice[3];
    const int flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int target = 0; target < 3; ++target) {
        auto opened = openNullDevice(flags[target]);
        if (auto* err = std::get_if<Error>(&opened)) {
            return *err;
        }
        nullDevice[target] = std::move(std::get<UniqueFd>(opened));
    }

    SpawnFileActions actions;
    for (int target = 0; target < 3; ++target) {
        // dup2 onto itself clears close-on-exec as well.
        if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), nullDevice[target].get(), target); rc != 0) {
            return systemError("posix_spawn_file_actions_adddup2", rc);
        }
    }
    // Everything the service opens is close-on-exec; this also covers descriptors that a
    // library opens without it (libcurl's resolver pair, a CA file being read).
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
        return systemError("posix_spawn_file_actions_addclosefrom_np", rc);
    }

    // The calling thread's mask and any ignored signals would otherwise carry over into pfctl.
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    ::posix_spawnattr_setflags(attributes.get(), static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), ::environ); rc != 0) {
        return systemError("posix_spawn", rc);
    }
    return pid;
}

// Blocks until the child has ended and tells how it ended.
MaybeError reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return systemError("waitpid", errno);
        }
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            return std::nullopt;
        }
        return makeError("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        return makeError("signal " + std::to_string(WTERMSIG(status)));
    }
    return makeError("wait status " + std::to_string(status));
}

UniqueFd openPidFd([[maybe_unused]] pid_t pid) {
#ifdef SYS_pidfd_open
    // The kernel makes a pidfd close-on-exec by itself.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    return UniqueFd();
#endif
}

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// True when the child ended before the deadline; it is then still to be reaped.
bool endsBefore(pid_t pid, Clock::time_point deadline) {
    // Still our unreaped child, so the number cannot have been reused yet.
    UniqueFd pidFd = openPidFd(pid);
    if (pidFd.valid()) {
        for (;;) {
            pollfd entry{pidFd.get(), POLLIN, 0};
            int rc = ::poll(&entry, 1, millisecondsUntil(deadline));
            if (rc > 0) {
                return true;
            }
            if (rc < 0 && errno != EINTR) {
                break;  // cannot happen on a valid pidfd; watch it the slow way below
            }
            if (rc == 0 && Clock::now() >= deadline) {
                return false;
            }
        }
    }
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child for reap().
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == pid) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return true;  // not ours to wait for any more; reap() reports it
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(waitPollPause, deadline - Clock::now()));
    }
}

}  // namespace

std::string cleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // "a/../../b" becomes "../b", while "/a/../../b" becomes "/b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);  // a relative path may climb above its start
            }
            continue;  // "/.." is "/"
        }
        parts.push_back(part);
    }
    std::string cleaned = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            cleaned += '/';
        }
        cleaned += parts[i];
    }
    return cleaned.empty() ? "." : cleaned;
}

ProgramSearch findProgram(std::string_view name, const char* searchPath) {
    if (searchPath == nullptr) {
        return {};
    }
    std::string_view rest(searchPath);
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        std::string candidate = cleanPath(std::string(entry.empty() ? "." : entry) + "/" + std::string(name));
        if (qualifies(candidate)) {
            auto outcome = candidate.front() == '/' ? ProgramSearch::Outcome::found : ProgramSearch::Outcome::refused;
            return {outcome, candidate};
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
        if (rest.empty()) {
            rest = ".";  // a trailing ":" ends in an empty entry
        }
    }
    return {};
}

MaybeError runProgram(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    auto started = startProgram(path, name, args);
    if (auto* err = std::get_if<Error>(&started)) {
        return *err;
    }
    pid_t pid = std::get<pid_t>(started);
    if (!endsBefore(pid, deadline)) {
        ::kill(pid, SIGKILL);
        reap(pid);
        return makeError("still running after " + std::to_string(limit.count()) + " ms");
    }
    return reap(pid);
}

}  // namespace pftables
