// Runs one probe and prints its outcome, so end-to-end tests can drive a probe directly:
//   probe_once TYPE ADDRESS [port=N] [timeout=N] [host=H] [uri=U] [method=M] [count=N] [pause_ms=N]
//              [confine=no]
// Confined as the service's main process is, unless confine=no (the confinement itself takes
// two descriptors, so a test of a probe short of descriptors runs without it).
// Prints "ok" or the error message, one line per probe; exits 0 when the last probe succeeded.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "base/ip_literal.h"
#include "confine/prober.h"
#include "loop/event_loop.h"
#include "probes/registry.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TYPE ADDRESS [key=value ...]\n", argv[0]);
        return 2;
    }
    const probes::ProbeType* type = probes::findProbeType(argv[1]);
    if (type == nullptr) {
        std::fprintf(stderr, "unknown probe type: %s\n", argv[1]);
        return 2;
    }
    // Settings as given, without the defaults that validation would fill in.
    probes::Settings settings;
    settings.type = type;
    std::optional<base::IpAddress> address = base::parseIpAddress(argv[2]);
    long count = 1;
    long pauseMs = 0;
    bool confined = true;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "bad argument: %s\n", arg.c_str());
            return 2;
        }
        std::string key = arg.substr(0, eq);
        std::string value = arg.substr(eq + 1);
        if (key == "port") {
            settings.port = std::stoll(value);
        } else if (key == "timeout") {
            settings.timeout = std::chrono::seconds(std::stoll(value));
        } else if (key == "host") {
            settings.host = value;
        } else if (key == "uri") {
            settings.uri = value;
        } else if (key == "method") {
            settings.method = value;
        } else if (key == "count") {
            count = std::stol(value);
        } else if (key == "pause_ms") {
            pauseMs = std::stol(value);
        } else if (key == "confine") {
            confined = value != "no";
        } else {
            std::fprintf(stderr, "unknown key: %s\n", key.c_str());
            return 2;
        }
    }
    // Start-up as the service's main process makes it, then its confinement, so that every probe
    // of the tests runs under it.
    probes::prepareProbes(*type);
    if (auto err = confined ? confine::confineProber(0) : std::nullopt) {
        std::fprintf(stderr, "confinement: %s\n", err->message.c_str());
        return 2;
    }
    bool ok = false;
    for (long i = 0; i < count; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));  // the loop waits for nothing else
        }
        // The service never probes anything but an address: validation refuses the rest.
        base::MaybeError err = address ? loop::EventLoop::instance().run(probes::runProbe(*address, settings))
                                       : base::makeError("dial tcp: invalid IP address");
        ok = !err;
        std::printf("%s\n", err ? err->message.c_str() : "ok");
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
