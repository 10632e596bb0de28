#include "pftables/starter_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "base/errno_text.h"
#include "base/unique_fd.h"

// Placed by the build (the generated starter_image_data.cpp): the starter program's bytes.
extern "C" const unsigned char tablewardenStarterImage[];
extern "C" const unsigned char tablewardenStarterImageEnd[];

namespace pftables {

namespace {

// From the kernel's memfd interface (6.3 on): asks for an executable memory file where the
// system would otherwise make it non-executable. Older kernels refuse the flag.
constexpr unsigned memfdExec = 0x10U;  // MFD_EXEC

base::Result<base::UniqueFd> makeImage() {
    base::UniqueFd fd(::memfd_create("pfctl-starter", MFD_CLOEXEC | MFD_ALLOW_SEALING | memfdExec));
    if (!fd.valid()) {  // an older kernel, or a filter that refuses the flag
        fd.reset(::memfd_create("pfctl-starter", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    }
    if (!fd.valid()) {
        return base::systemError("memfd_create", errno);
    }
    const unsigned char* at = tablewardenStarterImage;
    while (at < tablewardenStarterImageEnd) {
        ssize_t n = ::write(fd.get(), at, static_cast<size_t>(tablewardenStarterImageEnd - at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return base::systemError("write the pfctl starter", n < 0 ? errno : EIO);
        }
        at += n;
    }
    // The service has no more use for these pages of its own program: they leave its resident
    // memory, and come back from the file should anything read them again.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(tablewardenStarterImage) + page - 1) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(tablewardenStarterImageEnd) & ~(page - 1);
    if (first < end) {
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
    }
    // Nothing can change the program from here on.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return base::systemError("seal the pfctl starter", errno);
    }
    return fd;
}

}  // namespace

base::Result<int> starterImage() {
    static std::mutex making;
    static base::UniqueFd image;  // kept for every later starter
    std::lock_guard lock(making);
    if (!image.valid()) {
        auto made = makeImage();
        if (!made) {
            return made.error();
        }
        image = std::move(made).value();
    }
    return image.get();
}

}  // namespace pftables
