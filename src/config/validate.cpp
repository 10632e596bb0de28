#include "config/validate.h"

#include "config/ip_literal.h"
#include "log.h"

namespace config {

namespace {

Error groupError(std::string_view format, const std::string& name) {
    return Error{composeFormat(format, {name})};
}

// Checks one group and fills in its defaults; the record is only stored back on success.
MaybeError validateGroup(const std::string& name, Group& group) {
    logLine("Validating configuration", name);
    if (group.Tables.empty()) {
        return groupError("No tables in group %s", name);
    }
    logLine("Hosts", group.Hosts);
    if (group.Hosts.empty()) {
        return groupError("No hosts in group %s", name);
    }
    for (const auto& host : group.Hosts) {
        if (!isIPLiteral(host)) {
            return Error{composeFormat("Host %v is not an IP in group %s", {host, name})};
        }
    }

    Check& check = group.Check;
    if (check.Type == "tcp") {
        if (check.Port == 0) {
            return groupError("Check port is undefined or 0 in group %s", name);
        }
    } else if (check.Type == "http") {
        if (check.Method.empty()) {
            check.Method = "HEAD";
        }
        if (check.Method != "GET" && check.Method != "HEAD") {
            return groupError("Check method shoud be HEAD or GET in group %s", name);
        }
        if (check.Port == 0) {
            check.Port = 80;
        }
        if (check.Uri.empty()) {
            check.Uri = "/";
        }
    } else if (check.Type == "smtp") {
        if (check.Port == 0) {
            check.Port = 25;
        }
    } else {
        return groupError("Check type should be http, smtp or tcp in group %s", name);
    }

    if (check.Interval == 0) {
        check.Interval = 5;
    }
    if (check.Timeout == 0) {
        check.Timeout = 2;
    }
    return std::nullopt;
}

}  // namespace

MaybeError validateConfiguration(GroupTable& conf) {
    for (auto& [name, stored] : conf) {
        Group group = stored;  // a failing group stays as decoded
        if (MaybeError err = validateGroup(name, group)) {
            return err;
        }
        stored = std::move(group);
    }
    return std::nullopt;
}

}  // namespace config
