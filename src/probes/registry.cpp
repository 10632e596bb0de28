#include "probes/registry.h"

#include <iterator>

namespace probes {

// Each lives in the file of its probe.
extern const ProbeType tcpProbe;
extern const ProbeType httpProbe;
extern const ProbeType smtpProbe;

namespace {

// In the order that the configuration's error message names them.
const ProbeType* const registry[] = {&httpProbe, &smtpProbe, &tcpProbe};

// A Kind without a case here does not compile (-Wswitch).
const ProbeType& typeOf(Kind kind) {
    switch (kind) {
        case Kind::http: return httpProbe;
        case Kind::smtp: return smtpProbe;
        case Kind::tcp: break;
    }
    return tcpProbe;
}

}  // namespace

const ProbeType* findProbeType(std::string_view name) {
    for (const ProbeType* type : registry) {
        if (type->name == name) {
            return type;
        }
    }
    return nullptr;
}

std::string probeTypeNames() {
    std::string names;
    for (std::size_t i = 0; i < std::size(registry); ++i) {
        if (i > 0) {
            names += i + 1 == std::size(registry) ? " or " : ", ";
        }
        names += registry[i]->name;
    }
    return names;
}

void prepareProbes(Kind kind) {
    if (const ProbeType& type = typeOf(kind); type.prepare != nullptr) {
        type.prepare();
    }
}

loop::Task<base::MaybeError> runProbe(const base::IpAddress& address, const Settings& settings) {
    return typeOf(settings.kind).run(address, settings);  // not a coroutine itself: no frame of its own
}

}  // namespace probes
