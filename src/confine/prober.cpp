#include "confine/prober.h"

#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "confine/landlock.h"
#include "confine/prober_filter.h"

namespace confine {

namespace {

// c-ares reads hosts for every lookup (and the SMTP probe reads it once for its HELO name);
// resolv.conf, the authorities and OpenSSL's configuration are read before this point.
FileAccess proberFileAccess() {
    FileAccess access;
    access.readable = {"/etc/hosts"};
    return access;
}

}  // namespace

base::MaybeError confineProber(pid_t runner) {
#if defined(TABLEWARDEN_SANITIZED)
    // The sanitizer builds run unconfined: LeakSanitizer's check at exit stops the world with a
    // thread of its own and ptrace, and the runtimes write their reports where log_path says.
    (void)runner;
    (void)proberFileAccess;
    return std::nullopt;
#else
    ::tzset();
    auto files = restrictFileAccess(proberFileAccess());
    if (!files) {
        return base::makeError("Landlock: " + files.error().message);
    }
    if (!files->enforced) {
        base::logLine("File access not confined: Landlock is not available here (" + files->reason + ")");
    }
    return loadProberFilter(runner);
#endif
}

}  // namespace confine
