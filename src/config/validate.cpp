#include "config/validate.h"

#include "base/deadline.h"
#include "base/log.h"

namespace config {

namespace {

// Checks one group, fills in its defaults and makes its plan; the record is only stored back
// on success.
base::Result<GroupPlan> validateGroup(const std::string& name, Group& group) {
    base::logLine("Validating configuration", name);
    if (group.Tables.empty()) {
        return base::groupError("No tables in group %s", name);
    }
    base::logLine("Hosts", group.Hosts);
    if (group.Hosts.empty()) {
        return base::groupError("No hosts in group %s", name);
    }
    GroupPlan plan;
    plan.name = name;
    plan.tables = group.Tables;
    for (const auto& host : group.Hosts) {
        auto address = base::parseIpAddress(host);
        if (!address) {
            return base::Error{base::composeFormat("Host %v is not an IP in group %s", {host, name})};
        }
        plan.hosts.push_back(std::move(*address));
    }

    Check& check = group.Check;
    const probes::ProbeType* type = probes::findProbeType(check.Type);
    if (type == nullptr) {
        return base::groupError("Check type should be " + probes::probeTypeNames() + " in group %s", name);
    }
    probes::Settings& probe = plan.probe;
    probe.type = type;
    probe.host = check.Host;
    probe.port = check.Port;
    probe.uri = check.Uri;
    probe.method = check.Method;
    if (base::MaybeError err = type->complete(probe, name)) {
        return *err;
    }
    check.Port = probe.port;
    check.Uri = probe.uri;
    check.Method = probe.method;

    if (check.Interval == 0) {
        check.Interval = 5;
    }
    if (check.Timeout == 0) {
        check.Timeout = 2;
    }
    // Both held to a century: beyond any probe, and far from the clock's range.
    auto seconds = [](std::int64_t value) {
        return std::chrono::seconds(std::min(value, std::int64_t{base::longestWait.count()}));
    };
    probe.timeout = seconds(check.Timeout);
    plan.interval = seconds(check.Interval);
    plan.record = group;
    return plan;
}

}  // namespace

base::Result<Plan> validateConfiguration(GroupTable& conf) {
    Plan plan;
    for (auto& [name, stored] : conf) {
        Group group = stored;  // a failing group stays as decoded
        auto groupPlan = validateGroup(name, group);
        if (!groupPlan) {
            return groupPlan.error();
        }
        stored = std::move(group);
        plan.push_back(std::move(*groupPlan));
    }
    return plan;
}

}  // namespace config
