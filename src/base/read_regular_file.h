#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// Reads a whole regular file of at most `limit` bytes without ever waiting on it: it is opened
// non-blocking (a FIFO or a device could otherwise hold the open, or the reads, for ever) and
// read only when fstat says it is a regular file. Failures: "open PATH: REASON",
// "open PATH: not a regular file", "read PATH: file too large", "read PATH: REASON".
Result<std::string> readRegularFile(const std::string& path, std::size_t limit);

// Reads what is left of the file open at `fd` to its end, at most `limit` bytes; `path` names it
// in messages ("read PATH: REASON", "read PATH: file too large"). Whatever the file is: the
// caller decides what may be read.
Result<std::string> readToEnd(int fd, const std::string& path, std::size_t limit);

// The same for `name` in the directory open at `directoryFd`; `path` names it in messages.
Result<std::string> readRegularFileAt(int directoryFd, const std::string& name, const std::string& path,
                                      std::size_t limit);

}  // namespace base
