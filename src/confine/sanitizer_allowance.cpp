/*
 * Widens the confinement for sanitizer builds by adding allow rules to a seccomp filter that the
 * caller made and still has to load, and by deriving report folders from the environment; in other
 * builds the same functions change nothing and return empty lists.
 */
#include "confine/sanitizer_allowance.h"

#include <cstdlib>
#include <string_view>

#include "base/errno_text.h"

namespace confine {

#if defined(TABLEWARDEN_SANITIZED)

namespace {

constexpr int sanitizerCalls[] = {
    SCMP_SYS(sched_yield),
};

}  // namespace

base::MaybeError allowSanitizerCalls(scmp_filter_ctx filter) {
    for (int call : sanitizerCalls) {
        // libseccomp returns a negative errno, hence the sign change; rules added before a failure
        // stay in the caller's filter.
        if (int rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0); rc != 0) {
            return base::systemError("seccomp_rule_add", -rc);
        }
    }
    // The report is a file of its own, created under log_path (Landlock keeps the rest closed).
    if (int rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 0); rc != 0) {
        return base::systemError("seccomp_rule_add", -rc);
    }
    return std::nullopt;
}

std::vector<std::string> sanitizerReadablePaths() { return {}; }

// The folder of the reports' log_path, as the test environment sets it for every runtime.
std::vector<std::string> sanitizerWritablePaths() {
    std::vector<std::string> folders;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* options = std::getenv(name);
        if (options == nullptr) {
            continue;
        }
        std::string_view text(options);
        auto start = text.find("log_path=");
        if (start == std::string_view::npos) {
            continue;
        }
        // Nine is the length of "log_path=": "log_path=/tmp/r/asan:color=never" becomes
        // "/tmp/r/asan", then "/tmp/r".
        text.remove_prefix(start + 9);
        text = text.substr(0, text.find(':'));
        // A bare file name or one directly under "/" yields no folder.
        if (auto slash = text.rfind('/'); slash != std::string_view::npos && slash > 0) {
            folders.emplace_back(text.substr(0, slash));
        }
    }
    // Variables naming the same folder leave duplicates here.
    return folders;
}

#else

base::MaybeError allowSanitizerCalls(scmp_filter_ctx) { return std::nullopt; }
std::vector<std::string> sanitizerReadablePaths() { return {}; }
std::vector<std::string> sanitizerWritablePaths() { return {}; }

#endif

}  // namespace confine
