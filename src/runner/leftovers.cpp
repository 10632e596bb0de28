#include "runner/leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/read_regular_file.h"
#include "base/unique_fd.h"
#include "loop/clock.h"

namespace runner {

namespace {

// Far more numbers than a service's children ever are.
constexpr size_t maxListBytes = size_t{1} << 20;

// The numbers listed in a /proc "children" file; none when it cannot be read.
void appendListed(const std::string& path, std::vector<pid_t>& out) {
    base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return;
    }
    auto listed = base::readToEnd(file.get(), path, maxListBytes);
    if (!listed) {
        return;
    }
    const std::string& text = *listed;
    const char* at = text.c_str();
    char* end = nullptr;
    for (long child = std::strtol(at, &end, 10); end != at; child = std::strtol(at, &end, 10)) {
        out.push_back(static_cast<pid_t>(child));
        at = end;
    }
}

// The children of every thread of process `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) {
        return children;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            appendListed(tasks + "/" + entry->d_name + "/children", children);
        }
    }
    ::closedir(dir);
    return children;
}

// Our own children as the loop's thread has them: every command starts from it, and the kernel
// hands orphans to a subreaper's first living thread, which is the same one.
std::vector<pid_t> ownChildren() {
    std::vector<pid_t> children;
    appendListed("/proc/self/task/" + std::to_string(::getpid()) + "/children", children);
    return children;
}

}  // namespace

void becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

void killTree(pid_t root) {
    std::vector<pid_t> tree{root};
    ::kill(root, SIGSTOP);
    for (size_t next = 0; next < tree.size(); ++next) {
        for (pid_t child : childrenOf(tree[next])) {
            ::kill(child, SIGSTOP);
            tree.push_back(child);
        }
    }
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        ::kill(*it, SIGKILL);
    }
}

bool endLeftovers(const std::set<pid_t>& commands) {
    bool dying = false;
    for (pid_t child : ownChildren()) {
        if (commands.count(child) != 0) {
            continue;
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == 0) {
            killTree(child);  // still running: reaped once it has ended, at a later call
            dying = true;
        }
    }
    return dying;
}

void endEveryChild(std::chrono::milliseconds bound) {
    const loop::Clock::time_point deadline = loop::now() + bound;
    for (;;) {
        for (pid_t child : ownChildren()) {
            killTree(child);
        }
        pid_t reaped = 0;
        do {
            reaped = ::waitpid(-1, nullptr, WNOHANG);
        } while (reaped > 0 || (reaped < 0 && errno == EINTR));
        if ((reaped < 0 && errno == ECHILD) || loop::now() >= deadline) {
            return;
        }
        // Killed processes still dying, or orphans of theirs on the way to us.
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace runner
