#include "config/validate.h"

#include <algorithm>

#include "base/deadline.h"
#include "base/log.h"

namespace config {

namespace {

// A validation message about group `group`: `format` holds one "%s" for the group's key.
base::Error groupError(std::string_view format, const std::string& group) {
    return base::Error{base::composeFormat(format, {group})};
}

// Checks one group and makes its plan, with the type's defaults and the common ones.
base::Result<GroupPlan> validateGroup(const std::string& name, const Group& group) {
    base::logLine("Validating configuration", name);
    if (group.Tables.empty()) {
        return groupError("No tables in group %s", name);
    }
    base::logLine("Hosts", group.Hosts);
    if (group.Hosts.empty()) {
        return groupError("No hosts in group %s", name);
    }
    GroupPlan plan;
    plan.name = name;
    plan.label = group.Name;
    plan.tables = group.Tables;
    for (const auto& host : group.Hosts) {
        auto address = base::parseIpAddress(host);
        if (!address) {
            return base::Error{base::composeFormat("Host %v is not an IP in group %s", {host, name})};
        }
        plan.hosts.push_back(std::move(*address));
    }

    const Check& check = group.Check;
    const probes::ProbeType* type = probes::findProbeType(check.Type);
    if (type == nullptr) {
        return groupError("Check type should be " + probes::probeTypeNames() + " in group %s", name);
    }
    probes::Settings& probe = plan.probe;
    probe.type = type;
    probe.host = check.Host;
    probe.port = check.Port;
    probe.uri = check.Uri;
    probe.method = check.Method;
    if (base::MaybeError err = type->complete(probe)) {
        return groupError(err->message, name);
    }
    plan.intervalSetting = check.Interval == 0 ? 5 : check.Interval;
    plan.timeoutSetting = check.Timeout == 0 ? 2 : check.Timeout;
    // Both held to a century: beyond any probe, and far from the clock's range.
    auto seconds = [](std::int64_t value) {
        return std::chrono::seconds(std::min(value, std::int64_t{base::longestWait.count()}));
    };
    probe.timeout = seconds(plan.timeoutSetting);
    plan.interval = seconds(plan.intervalSetting);
    return plan;
}

}  // namespace

base::Result<Plan> validateConfiguration(const GroupTable& conf) {
    Plan plan;
    for (const auto& [name, group] : conf) {
        auto groupPlan = validateGroup(name, group);
        if (!groupPlan) {
            return groupPlan.error();
        }
        plan.push_back(std::move(*groupPlan));
    }
    return plan;
}

}  // namespace config
