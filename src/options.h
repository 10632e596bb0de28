#pragma once

#include <string>
#include <vector>

inline constexpr const char* defaultConfigPath = "/usr/local/etc/tablewarden.yaml";

// The outcome of reading the command line.
struct Options {
    enum class Outcome { Run, Help, Bad };
    Outcome outcome = Outcome::Run;
    std::string confFileName = defaultConfigPath;
    std::string output;  // what goes to standard error, without a header: usage text or message
};

std::string usageText(const std::string& programName);

// args[0] is the name under which the program was invoked.
Options parseOptions(const std::vector<std::string>& args);
