#pragma once

#include "base/error.h"

namespace confine {

/// The command runner's system-call filter, inherited by every pfctl it starts: whatever program
/// the operator chose as pfctl keeps working, so this only refuses (with EPERM) what no table
/// update needs and what would reach past this process: tracing or reading other processes,
/// mounts, BPF programs, kernel modules and kexec, swap, reboot.
base::MaybeError loadRunnerFilter();

}  // namespace confine
