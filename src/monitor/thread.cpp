#include "monitor/thread.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <chrono>
#include <memory>
#include <thread>

namespace monitor {

namespace {

// From the kernel's prctl interface (6.16 on); not in older headers.
constexpr int futexHashOption = 78;        // PR_FUTEX_HASH
constexpr unsigned long futexHashSetSlots = 1;  // PR_FUTEX_HASH_SET_SLOTS; 0 slots: the system table

// Enough for a probe's libc calls and our own frames; nothing large lives on a worker's stack.
constexpr size_t workerStackSize = 256 * 1024;

void* runWorker(void* arg) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
    (*work)();
    return nullptr;
}

}  // namespace

void startWorker(std::function<void()> work) {
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, workerStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;) {
        pthread_t thread;
        int rc = pthread_create(&thread, &attr, runWorker, owned.get());
        if (rc == 0) {
            owned.release();  // the thread owns it now
            break;
        }
        // EAGAIN: the system is short of threads for a moment; the worker must still run.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pthread_attr_destroy(&attr);
}

void useSystemFutexTable() {
    ::prctl(futexHashOption, futexHashSetSlots, 0ul, 0ul, 0ul);
}

}  // namespace monitor
