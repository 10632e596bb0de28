#include "monitor/thread.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <memory>

#include "base/errno_text.h"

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

base::MaybeError startWorker(const std::function<void()>& work) {
    auto owned = std::make_unique<std::function<void()>>(work);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, workerStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, runWorker, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return base::Error{base::errnoText(rc)};
    }
    owned.release();  // the thread owns it now
    return std::nullopt;
}

void useSystemFutexTable() {
    ::prctl(futexHashOption, futexHashSetSlots, 0ul, 0ul, 0ul);
}

}  // namespace monitor
