#include "probes/registry.h"

#include <iterator>

namespace probes {

// A type's entry: its declaration here (it lives in the file of its probe) and its place in the
// table below, in the order that the configuration's error message names the types.
extern const ProbeType httpProbe;
extern const ProbeType smtpProbe;
extern const ProbeType tcpProbe;

namespace {

const ProbeType* const registry[] = {&httpProbe, &smtpProbe, &tcpProbe};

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

void prepareProbes(const ProbeType& type) {
    if (type.prepare != nullptr) {
        type.prepare();
    }
}

}  // namespace probes
