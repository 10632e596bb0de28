// Any bytes as a configuration file: decoding and validation end with a complete group table
// or a message, within bounded time and memory, and a table that passes is one the workers
// can run with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ip_literal.h"
#include "base/log.h"
#include "config/decode.h"
#include "config/validate.h"
#include "fuzz_check.h"

namespace {

// Takes the completed record rather than the decoded one, so it judges the values after validation
// has filled them in. The first rule broken aborts the run. Strings are compared exactly: a type
// of "HTTP" would fail here, since only the lower-case names pass.
void requireRunnable(const std::string& name, const config::Group& group) {
    FUZZ_REQUIRE(!group.Tables.empty(), "a valid group has tables");
    FUZZ_REQUIRE(!group.Hosts.empty(), "a valid group has hosts");
    for (const std::string& host : group.Hosts) {
        FUZZ_REQUIRE(base::isIPLiteral(host), "every host of a valid group is an IP literal");
    }
    const config::Check& check = group.Check;
    FUZZ_REQUIRE(check.Type == "tcp" || check.Type == "http" || check.Type == "smtp", "known type");
    FUZZ_REQUIRE(check.Port != 0, "a port is set");
    FUZZ_REQUIRE(check.Timeout != 0 && check.Interval != 0, "timeout and interval are set");
    if (check.Type == "http") {
        FUZZ_REQUIRE(check.Method == "GET" || check.Method == "HEAD", "an HTTP method we send");
        FUZZ_REQUIRE(!check.Uri.empty(), "an HTTP path is set");
    }
    std::string line = base::composeLine({"Checking group", name, config::render(group)});
    // The length is tested first: a line longer than the name has at least one character, so
    // back() is defined even for an empty name.
    FUZZ_REQUIRE(line.size() > name.size() && line.back() == '\n', "the start line renders");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    auto conf = config::decodeConfiguration(content);
    if (!conf) {
        // Rejected input is a normal outcome, so the run goes on with the next input; only an
        // abort reports a finding.
        FUZZ_REQUIRE(conf.error().message.starts_with("yaml: "), "decode messages start with yaml:");
        return 0;
    }
    auto plan = config::validateConfiguration(*conf);
    if (!plan) {
        FUZZ_REQUIRE(!plan.error().message.empty(), "a validation failure says why");
        return 0;
    }
    // The loop below walks the plan alone, so a group lost during validation would go unnoticed
    // without this count.
    FUZZ_REQUIRE(plan->size() == conf->size(), "every group has its plan");
    for (const config::GroupPlan& group : *plan) {
        requireRunnable(group.name, config::completedRecord(group));
    }
    return 0;
}
