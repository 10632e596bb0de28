#include "monitor/dial.h"
#include "monitor/probes.h"

MaybeError CheckTCP(const std::string& host, const config::Check& check) {
    UniqueFd conn;
    if (MaybeError err = monitor::dial(host, check.Port, monitor::deadlineAfter(check.Timeout), conn)) {
        return err;
    }
    // Nothing was read or written, so closing sends an orderly FIN.
    return std::nullopt;
}
