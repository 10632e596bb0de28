/*
 * Looks a program name up along a colon-separated search path. Each entry is joined to the name,
 * tidied purely as text, then tested on disk. The first candidate that qualifies ends the search,
 * whether its verdict is found or refused.
 */
#include "runner/program_search.h"

#include <sys/stat.h>

#include <vector>

namespace runner {

namespace {

// stat follows symbolic links, so a link to an executable counts. Any one execute bit is enough,
// even one that does not apply to this process.
bool qualifies(const std::string& candidate) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) {
        return false;
    }
    return !S_ISDIR(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // A kept ".." is not cancelled by the next: "a/../../b" becomes "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);  // a relative path may climb above its start
            }
            continue;  // "/.." is "/"
        }
        parts.push_back(part);
    }
    std::string cleaned = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            cleaned += '/';
        }
        cleaned += parts[i];
    }
    return cleaned.empty() ? "." : cleaned;
}

ProgramSearch findProgram(std::string_view name, const char* searchPath) {
    if (searchPath == nullptr) {
        return {};
    }
    std::string_view rest(searchPath);
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        // An empty entry means the current directory: with "pfctl" it gives "./pfctl", cleaned to
        // "pfctl".
        std::string candidate = cleanPath(std::string(entry.empty() ? "." : entry) + "/" + std::string(name));
        if (qualifies(candidate)) {
            // A relative match is refused at once, and later absolute entries are not tried.
            // cleanPath never returns an empty string, so front() is valid.
            auto outcome = candidate.front() == '/' ? ProgramSearch::Verdict::found : ProgramSearch::Verdict::refused;
            return {outcome, candidate};
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
        if (rest.empty()) {
            rest = ".";  // a trailing ":" ends in an empty entry
        }
    }
    return {};
}

}  // namespace runner
