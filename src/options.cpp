/*
 * Reads the command line from left to right into an Options value, whose action tells the caller
 * whether to run, show help or report a bad option. The first help request or error ends the
 * reading; arguments after the end of the options are ignored.
 */
#include "options.h"

std::string usageText(const std::string& programName) {
    return "Usage of " + programName + ":\n" + "  -f string\n" + "    \tYAML configuration file (default \"" +
           defaultConfigPath + "\")\n";
}

Options parseOptions(const std::vector<std::string>& args) {
    Options options;
    const std::string program = args.empty() ? std::string() : args[0];
    auto fail = [&](const std::string& message) {
        options.action = Options::Action::Bad;
        options.output = message + "\n" + usageText(program);
        return options;
    };

    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            break;  // a non-option or a lone "-" ends the options
        }
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {
                break;  // "--" is consumed and ends the options
            }
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + arg);
        }
        bool hasValue = false;
        std::string value;
        // Only the first '=' splits, so "-f=a=b" gives the value "a=b". "-f=" counts as having a
        // value, an empty one, and does not take the next argument.
        if (size_t eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            hasValue = true;
            name.resize(eq);
        }
        if (name != "f") {
            if (name == "h" || name == "help") {
                options.action = Options::Action::Help;
                options.output = usageText(program);
                return options;
            }
            return fail("flag provided but not defined: -" + name);
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                return fail("flag needs an argument: -" + name);
            }
            value = args[++i];  // whatever it looks like
        }
        // A repeated -f replaces the earlier name, so the last one counts.
        options.confFileName = value;
    }
    return options;
}
