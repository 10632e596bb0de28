#pragma once

#include <string>
#include <vector>

inline constexpr const char* defaultConfigPath = "/usr/local/etc/tablewarden.yaml";

// What the command line asks for: a run, the usage text, or a message about a bad option.
struct Options {
    enum class Action { Run, Help, Bad };
    Action action = Action::Run;
    std::string confFileName = defaultConfigPath;
    std::string output;  // what goes to standard error, without a header: usage text or message
};

std::string usageText(const std::string& programName);

// args[0] is the name under which the program was invoked.
Options parseOptions(const std::vector<std::string>& args);
