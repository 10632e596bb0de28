#include "probes/registry.h"

#include "base/log.h"

namespace probes {

// Each lives in the file of its probe.
extern const ProbeType tcpProbe;
extern const ProbeType httpProbe;
extern const ProbeType smtpProbe;

namespace {

const ProbeType* const registry[] = {&tcpProbe, &httpProbe, &smtpProbe};

}  // namespace

const ProbeType* findProbeType(std::string_view name) {
    for (const ProbeType* type : registry) {
        if (type->name == name) {
            return type;
        }
    }
    return nullptr;
}

void prepareProbes(Kind kind) {
    for (const ProbeType* type : registry) {
        if (type->kind == kind && type->prepare != nullptr) {
            type->prepare();
        }
    }
}

namespace {

loop::Task<base::MaybeError> noProbe() { co_return base::makeError("no probe of this kind"); }

}  // namespace

loop::Task<base::MaybeError> runProbe(const base::IpAddress& address, const Settings& settings) {
    for (const ProbeType* type : registry) {
        if (type->kind == settings.kind) {
            return type->run(address, settings);  // not a coroutine itself: no frame of its own
        }
    }
    return noProbe();  // every Kind has its entry above
}

}  // namespace probes
