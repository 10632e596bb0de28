#pragma once

#include <cstddef>

#include "base/unique_fd.h"

namespace base {

// One signal read from a descriptor instead of delivered: a non-blocking, close-on-exec signalfd
// for `signal`, invalid (with errno set) when none can be made. The signal reaches it only once
// blockSignal has been called.
UniqueFd openSignalFd(int signal);

// `signal` blocked in the calling thread; threads started later inherit the mask.
void blockSignal(int signal);

// Reads every signal waiting on a signalfd; gives how many there were (those of one kind merge).
std::size_t drainSignalFd(int fd);

}  // namespace base
