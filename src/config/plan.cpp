#include "config/plan.h"

namespace config {

Group completedRecord(const GroupPlan& group) {
    Group record;
    record.Name = group.label;
    record.Tables = group.tables;
    for (const base::IpAddress& host : group.hosts) {
        record.Hosts.push_back(host.text);
    }
    const probes::Settings& probe = group.probe;
    record.Check = {std::string(probe.type->name), probe.host,           probe.port, probe.uri, probe.method,
                    group.timeoutSetting,          group.intervalSetting};
    return record;
}

}  // namespace config
