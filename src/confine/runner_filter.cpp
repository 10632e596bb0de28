#include "confine/runner_filter.h"

#include <seccomp.h>

#include <cerrno>
#include <memory>

#include "base/errno_text.h"

namespace confine {

namespace {

struct FilterFree {
    void operator()(void* filter) const { seccomp_release(filter); }
};

constexpr int refusedCalls[] = {
#if !defined(TABLEWARDEN_SANITIZED)
    // In the sanitizer builds the nftables backend, a pfctl of theirs, carries LeakSanitizer, whose
    // check at exit traces its own threads.
    SCMP_SYS(ptrace),
#endif
    SCMP_SYS(process_vm_readv),
    SCMP_SYS(process_vm_writev),
    SCMP_SYS(mount),
    SCMP_SYS(umount2),
    SCMP_SYS(pivot_root),
    SCMP_SYS(move_mount),
    SCMP_SYS(open_tree),
    SCMP_SYS(fsopen),
    SCMP_SYS(fsconfig),
    SCMP_SYS(fsmount),
    SCMP_SYS(fspick),
    SCMP_SYS(mount_setattr),
    SCMP_SYS(bpf),
    SCMP_SYS(kexec_load),
    SCMP_SYS(kexec_file_load),
    SCMP_SYS(init_module),
    SCMP_SYS(finit_module),
    SCMP_SYS(delete_module),
    SCMP_SYS(swapon),
    SCMP_SYS(swapoff),
    SCMP_SYS(reboot),
};

}  // namespace

base::MaybeError loadRunnerFilter() {
    std::unique_ptr<void, FilterFree> filter(seccomp_init(SCMP_ACT_ALLOW));
    if (!filter) {
        return base::makeError("seccomp_init failed");
    }
#if defined(__x86_64__)
    // A pfctl built for 32 bits is a pfctl too: its calls meet the same list, not the kill that a
    // foreign architecture gets by default.
    for (std::uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
        if (int rc = seccomp_arch_add(filter.get(), arch); rc != 0 && rc != -EEXIST) {
            return base::systemError("seccomp_arch_add", -rc);
        }
    }
#endif
    for (int call : refusedCalls) {
        // A call that some architecture lacks has nothing to refuse there.
        if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), call, 0); rc != 0 && rc != -EDOM) {
            return base::systemError("seccomp_rule_add", -rc);
        }
    }
    if (int rc = seccomp_load(filter.get()); rc != 0) {
        return base::systemError("seccomp_load", -rc);
    }
    return std::nullopt;
}

}  // namespace confine
