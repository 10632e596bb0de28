#include "confine/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace confine {

namespace {

// Debian 12's headers stop at the second version of the ruleset; the kernel's own numbers for
// what later versions added.
constexpr std::uint64_t accessFsTruncate = 1ULL << 14;        // version 3
constexpr std::uint64_t accessFsIoctlDev = 1ULL << 15;        // version 5
constexpr std::uint64_t accessNetBindTcp = 1ULL << 0;         // version 4
constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0;  // version 6

// The kernel's ruleset attribute as it grew; the size passed tells it which members we know.
struct RulesetAttr {
    std::uint64_t handledAccessFs = 0;
    std::uint64_t handledAccessNet = 0;
    std::uint64_t scoped = 0;
};

constexpr std::uint64_t readAccess = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// Every file-system access that `version` can refuse.
std::uint64_t fsAccessOf(long version) {
    std::uint64_t access = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // version 1: bits 0 to 12
    if (version >= 2) {
        access |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (version >= 3) {
        access |= accessFsTruncate;
    }
    if (version >= 5) {
        access |= accessFsIoctlDev;
    }
    return access;
}

// One rule: `access` below `path` (or on the file itself, as far as a file takes it). A missing
// path needs no rule.
base::MaybeError addRule(int ruleset, const std::string& path, std::uint64_t access) {
    base::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) {
        return errno == ENOENT ? std::nullopt : base::MaybeError(base::systemError("open " + path, errno));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return base::systemError("stat " + path, errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        access &= ~static_cast<std::uint64_t>(LANDLOCK_ACCESS_FS_READ_DIR);
    }
    landlock_path_beneath_attr rule{access, fd.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        return base::systemError("landlock_add_rule " + path, errno);
    }
    return std::nullopt;
}

}  // namespace

base::Result<FileConfinement> restrictFileAccess(const FileAccess& access) {
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 0) {
        return FileConfinement{false, base::errnoText(errno)};
    }
    RulesetAttr attr;
    attr.handledAccessFs = fsAccessOf(version);
    std::size_t size = sizeof attr.handledAccessFs;
    if (version >= 4) {
        attr.handledAccessNet = accessNetBindTcp;  // connecting stays open: probes reach any port
        size = offsetof(RulesetAttr, scoped);
    }
    if (version >= 6) {
        attr.scoped = scopeAbstractUnixSocket;  // signals stay open: the runner is outside the domain
        size = sizeof attr;
    }
    // The kernel makes the ruleset's descriptor close-on-exec.
    base::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
    if (!ruleset.valid()) {
        return base::systemError("landlock_create_ruleset", errno);
    }
    for (const std::string& path : access.readable) {
        if (auto err = addRule(ruleset.get(), path, readAccess)) {
            return *err;
        }
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return base::systemError("prctl PR_SET_NO_NEW_PRIVS", errno);
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
        return base::systemError("landlock_restrict_self", errno);
    }
    return FileConfinement{true, {}};
}

}  // namespace confine
