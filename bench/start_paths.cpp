// Compares the two ways the loop could start a pfctl, by the starter's own CPU per start:
//   clone    the service's own path: clone on a kept stack from the loop, awaited through a pidfd
//   spawn    posix_spawn on a helper thread (the loop would hand it each command and wait for the
//            pid on an eventfd), then the same pidfd await
// Each runs COUNT starts of PROGRAM one after the other. Prints one JSON line per way.
//
//     start_paths COUNT PROGRAM
#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "loop/awaitables.h"
#include "loop/event_loop.h"
#include "runner/run_command.h"

namespace {

double cpuSeconds() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    return static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
           static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
}

// A helper thread that runs posix_spawn for the loop and hands the pid back on an eventfd.
class SpawnThread {
public:
    SpawnThread() : done_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}
    ~SpawnThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void request(const char* path, char* const* argv) {
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = path;
        argv_ = argv;
        wake_.notify_one();
    }

    int doneFd() const { return done_.get(); }
    pid_t pid() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pid_;
    }

private:
    void run() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || path_ != nullptr; });
            if (quit_) {
                return;
            }
            pid_t pid = -1;
            posix_spawn(&pid, path_, &actions, nullptr, argv_, environ);
            pid_ = pid;
            path_ = nullptr;
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(done_.get(), &one, sizeof one);
        }
    }

    base::UniqueFd done_;
    std::mutex mutex_;
    std::condition_variable wake_;
    const char* path_ = nullptr;
    char* const* argv_ = nullptr;
    pid_t pid_ = -1;
    bool quit_ = false;
    std::thread thread_;
};

loop::Task<bool> spawnOnce(SpawnThread& helper, const char* path, char* const* argv) {
    helper.request(path, argv);
    loop::Watched done(helper.doneFd());
    const auto handed = co_await done.until(EPOLLIN, loop::Clock::now() + std::chrono::seconds(10));
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(helper.doneFd(), &count, sizeof count);
    const pid_t pid = helper.pid();
    if (handed != loop::Watched::Wait::ready || pid < 0) {
        co_return false;
    }
    base::UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    loop::Watched ended(pidFd.get());
    const auto outcome = co_await ended.until(EPOLLIN, loop::Clock::now() + std::chrono::seconds(60));
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Named first: clang-format 14 lays out `co_return a && b` as if && were a reference.
    const bool succeeded = outcome == loop::Watched::Wait::ready && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    co_return succeeded;
}

loop::Task<long> cloneMany(long count, std::string path) {
    long failures = 0;
    const std::vector<std::string> args{"-t", "t", "-T", "add", "127.0.0.1"};
    for (long i = 0; i < count; ++i) {
        const bool ok = co_await runner::runCommand(path, "pfctl", args);
        failures += ok ? 0 : 1;
    }
    co_return failures;
}

loop::Task<long> spawnMany(long count, std::string path) {
    SpawnThread helper;
    char* argv[] = {const_cast<char*>("pfctl"),
                    const_cast<char*>("-t"),
                    const_cast<char*>("t"),
                    const_cast<char*>("-T"),
                    const_cast<char*>("add"),
                    const_cast<char*>("127.0.0.1"),
                    nullptr};
    long failures = 0;
    for (long i = 0; i < count; ++i) {
        const bool ok = co_await spawnOnce(helper, path.c_str(), argv);
        failures += ok ? 0 : 1;
    }
    co_return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s COUNT PROGRAM\n", argv[0]);
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    const std::string program = argv[2];
    for (const char* way : {"clone", "spawn", "clone", "spawn"}) {
        const double before = cpuSeconds();
        const long failures = std::string(way) == "clone" ? loop::EventLoop::instance().run(cloneMany(count, program))
                                                          : loop::EventLoop::instance().run(spawnMany(count, program));
        const double used = cpuSeconds() - before;
        std::printf("{\"way\": \"%s\", \"starts\": %ld, \"failures\": %ld, \"self_us\": %.1f}\n", way, count, failures,
                    used / static_cast<double>(count) * 1e6);
    }
    return 0;
}
