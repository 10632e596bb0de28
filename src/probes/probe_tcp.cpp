#include "loop/clock.h"
#include "net/dial.h"

#include "base/log.h"
#include "probes/registry.h"

namespace probes {

namespace {

base::MaybeError complete(Settings& settings) {
    if (settings.port == 0) {
        return base::makeError("Check port is undefined or 0 in group %s");
    }
    return std::nullopt;
}

// A TCP connection to the port, closed at once without data.
loop::Task<base::MaybeError> CheckTCP(const base::IpAddress& address, const Settings& settings) {
    auto conn = co_await net::dial(address, settings.port, loop::deadlineAfter(settings.timeout));
    if (!conn) {
        co_return conn.error();
    }
    // Nothing was read or written, so closing sends an orderly FIN.
    co_return std::nullopt;
}

}  // namespace

extern const ProbeType tcpProbe;
const ProbeType tcpProbe{"tcp", complete, CheckTCP};

}  // namespace probes
