#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace confine {

/// What the file-system ruleset allows: `readable` files and directories read-only; every other
/// path is closed for every access the kernel can refuse, and no TCP port may be bound. A path that does not exist is
/// left out. Applies to the calling process and everything it starts, for good.
struct FileAccess {
    std::vector<std::string> readable;
};

/// How far the kernel went: `enforced` is false when it offers no ruleset at all, which is not a
/// failure (`reason` says why); an error is a ruleset the kernel offers and refused.
struct FileConfinement {
    bool enforced = false;
    std::string reason;
};

base::Result<FileConfinement> restrictFileAccess(const FileAccess& access);

}  // namespace confine
