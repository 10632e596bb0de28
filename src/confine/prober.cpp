#include "confine/prober.h"

#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "confine/landlock.h"
#include "confine/prober_filter.h"
#include "confine/sanitizer_allowance.h"

namespace confine {

namespace {

// c-ares reads hosts for every lookup (and the SMTP probe reads it once for its HELO name);
// resolv.conf, the authorities and OpenSSL's configuration are read before this point.
FileAccess proberFileAccess() {
    FileAccess access;
    access.readable = {"/etc/hosts"};
    for (std::string& path : sanitizerReadablePaths()) {
        access.readable.push_back(std::move(path));
    }
    access.writable = sanitizerWritablePaths();
    return access;
}

}  // namespace

base::MaybeError confineProber(pid_t runner) {
    ::tzset();
    auto files = restrictFileAccess(proberFileAccess());
    if (!files) {
        return base::makeError("Landlock: " + files.error().message);
    }
    if (!files->enforced) {
        base::logLine("File access not confined: this kernel offers no Landlock (" + files->reason + ")");
    }
    return loadProberFilter(runner);
}

}  // namespace confine
