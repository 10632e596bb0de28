#include <gtest/gtest.h>

#include "options.h"

namespace {

using Action = Options::Action;

const std::string usage =
    "Usage of ./tw:\n  -f string\n    \tYAML configuration file (default \"/usr/local/etc/tablewarden.yaml\")\n";

TEST(Options, Table) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string path;    // for Run
        std::string output;  // for Help and Bad
    };
    const std::string def = "/usr/local/etc/tablewarden.yaml";
    const Case cases[] = {
        {{"./tw"}, Action::Run, def, ""},
        {{"./tw", "-f", "a.yaml"}, Action::Run, "a.yaml", ""},
        {{"./tw", "--f", "a.yaml"}, Action::Run, "a.yaml", ""},
        {{"./tw", "-f=a=b"}, Action::Run, "a=b", ""},
        {{"./tw", "--f="}, Action::Run, "", ""},
        {{"./tw", "-f", "-h"}, Action::Run, "-h", ""},
        {{"./tw", "-f", "a", "-f", "b"}, Action::Run, "b", ""},
        {{"./tw", "x", "-F"}, Action::Run, def, ""},
        {{"./tw", "-", "-F"}, Action::Run, def, ""},
        {{"./tw", "--", "-F"}, Action::Run, def, ""},
        {{"./tw", "-f", "a", "--", "-f", "b"}, Action::Run, "a", ""},
        {{"./tw", "-h"}, Action::Help, "", usage},
        {{"./tw", "-help"}, Action::Help, "", usage},
        {{"./tw", "--h"}, Action::Help, "", usage},
        {{"./tw", "--help=yes"}, Action::Help, "", usage},
        {{"./tw", "-f", "a", "-h"}, Action::Help, "", usage},
        {{"./tw", "-F", "a"}, Action::Bad, "", "flag provided but not defined: -F\n" + usage},
        {{"./tw", "--config=x"}, Action::Bad, "", "flag provided but not defined: -config\n" + usage},
        {{"./tw", "-f"}, Action::Bad, "", "flag needs an argument: -f\n" + usage},
        {{"./tw", "--f"}, Action::Bad, "", "flag needs an argument: -f\n" + usage},
        {{"./tw", "---f"}, Action::Bad, "", "bad flag syntax: ---f\n" + usage},
        {{"./tw", "-=x"}, Action::Bad, "", "bad flag syntax: -=x\n" + usage},
        {{"./tw", "--=x"}, Action::Bad, "", "bad flag syntax: --=x\n" + usage},
    };
    for (const auto& c : cases) {
        Options o = parseOptions(c.args);
        std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
        EXPECT_EQ(o.action, c.action) << label;
        if (c.action == Action::Run) {
            EXPECT_EQ(o.confFileName, c.path) << label;
        } else {
            EXPECT_EQ(o.output, c.output) << label;
        }
    }
}

}  // namespace
