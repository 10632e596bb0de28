#pragma once

#include <seccomp.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace confine {

/// What a sanitizer runtime needs beyond the service's own calls and files, in the sanitizer
/// builds only (nothing in the others): its own calls, its report folder (log_path) writable,
/// and what it reads to symbolize a report.
base::MaybeError allowSanitizerCalls(scmp_filter_ctx filter);
std::vector<std::string> sanitizerReadablePaths();
std::vector<std::string> sanitizerWritablePaths();

}  // namespace confine
