#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip_literal.h"
#include "loop/task.h"

namespace probes {

struct ProbeType;

// What one probe needs, made once at validation from the group's check settings.
struct Settings {
    const ProbeType* type = nullptr;  // its type, from the registry; the probe is a call through it
    std::string host;                 // what the type makes of `host` (the HTTP Host header); empty when not given
    std::int64_t port = 0;
    std::string uri;
    std::string method;
    std::chrono::seconds timeout{0};  // zero or less: see each probe
};

// One probe type: the name the configuration gives it, the checks and defaults of its settings,
// and the probe itself, which tests one address once, awaited on the loop, for about
// settings.timeout at most.
struct ProbeType {
    std::string_view name;
    // Checks the settings and fills in the type's own defaults. A failure's message names the
    // group by "%s", for validation to fill in.
    base::MaybeError (*complete)(Settings& settings);
    loop::Task<base::MaybeError> (*run)(const base::IpAddress& address, const Settings& settings);
    // Readies what the type's probes share, before any probe opens a socket; nullptr for
    // nothing. A failure is not reported here: the probes report it and try again.
    void (*prepare)() = nullptr;
};

// The type that the configuration calls `name`; nullptr for none.
const ProbeType* findProbeType(std::string_view name);

// Every type's name for a message, in the registry's order: "http, smtp or tcp".
std::string probeTypeNames();

// Readies the probes of `type` before any probe runs (see ProbeType::prepare).
void prepareProbes(const ProbeType& type);

// Runs the probe of settings.type against `address`. Both are the caller's and must outlive
// the await.
inline loop::Task<base::MaybeError> runProbe(const base::IpAddress& address, const Settings& settings) {
    return settings.type->run(address, settings);  // not a coroutine itself: no frame of its own
}

}  // namespace probes
