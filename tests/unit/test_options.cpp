#include <gtest/gtest.h>

#include "options.h"

namespace {

using Outcome = Options::Outcome;

const std::string usage =
    "Usage of ./tw:\n  -f string\n    \tYAML configuration file (default \"/usr/local/etc/tablewarden.yaml\")\n";

TEST(Options, Table) {
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        std::string path;    // for Run
        std::string output;  // for Help and Bad
    };
    const std::string def = "/usr/local/etc/tablewarden.yaml";
    const Case cases[] = {
        {{"./tw"}, Outcome::Run, def, ""},
        {{"./tw", "-f", "a.yaml"}, Outcome::Run, "a.yaml", ""},
        {{"./tw", "--f", "a.yaml"}, Outcome::Run, "a.yaml", ""},
        {{"./tw", "-f=a=b"}, Outcome::Run, "a=b", ""},
        {{"./tw", "--f="}, Outcome::Run, "", ""},
        {{"./tw", "-f", "-h"}, Outcome::Run, "-h", ""},
        {{"./tw", "-f", "a", "-f", "b"}, Outcome::Run, "b", ""},
        {{"./tw", "x", "-F"}, Outcome::Run, def, ""},
        {{"./tw", "-", "-F"}, Outcome::Run, def, ""},
        {{"./tw", "--", "-F"}, Outcome::Run, def, ""},
        {{"./tw", "-f", "a", "--", "-f", "b"}, Outcome::Run, "a", ""},
        {{"./tw", "-h"}, Outcome::Help, "", usage},
        {{"./tw", "-help"}, Outcome::Help, "", usage},
        {{"./tw", "--h"}, Outcome::Help, "", usage},
        {{"./tw", "--help=yes"}, Outcome::Help, "", usage},
        {{"./tw", "-f", "a", "-h"}, Outcome::Help, "", usage},
        {{"./tw", "-F", "a"}, Outcome::Bad, "", "flag provided but not defined: -F\n" + usage},
        {{"./tw", "--config=x"}, Outcome::Bad, "", "flag provided but not defined: -config\n" + usage},
        {{"./tw", "-f"}, Outcome::Bad, "", "flag needs an argument: -f\n" + usage},
        {{"./tw", "--f"}, Outcome::Bad, "", "flag needs an argument: -f\n" + usage},
        {{"./tw", "---f"}, Outcome::Bad, "", "bad flag syntax: ---f\n" + usage},
        {{"./tw", "-=x"}, Outcome::Bad, "", "bad flag syntax: -=x\n" + usage},
        {{"./tw", "--=x"}, Outcome::Bad, "", "bad flag syntax: --=x\n" + usage},
    };
    for (const auto& c : cases) {
        Options o = parseOptions(c.args);
        std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
        EXPECT_EQ(o.outcome, c.outcome) << label;
        if (c.outcome == Outcome::Run) {
            EXPECT_EQ(o.confFileName, c.path) << label;
        } else {
            EXPECT_EQ(o.output, c.output) << label;
        }
    }
}

}  // namespace
