// Runs one probe and prints its outcome, so end-to-end tests can drive a probe directly:
//   probe_once TYPE ADDRESS [port=N] [timeout=N] [host=H] [uri=U] [method=M] [count=N] [pause_ms=N]
// Prints "ok" or the error message, one line per probe; exits 0 when the last probe succeeded.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "monitor/probes.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TYPE ADDRESS [key=value ...]\n", argv[0]);
        return 2;
    }
    config::Check check;
    check.Type = argv[1];
    std::string host = argv[2];
    long count = 1;
    long pauseMs = 0;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "bad argument: %s\n", arg.c_str());
            return 2;
        }
        std::string key = arg.substr(0, eq);
        std::string value = arg.substr(eq + 1);
        if (key == "port") check.Port = std::stoll(value);
        else if (key == "timeout") check.Timeout = std::stoll(value);
        else if (key == "host") check.Host = value;
        else if (key == "uri") check.Uri = value;
        else if (key == "method") check.Method = value;
        else if (key == "count") count = std::stol(value);
        else if (key == "pause_ms") pauseMs = std::stol(value);
        else {
            std::fprintf(stderr, "unknown key: %s\n", key.c_str());
            return 2;
        }
    }
    bool ok = false;
    for (long i = 0; i < count; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        MaybeError err;
        if (check.Type == "tcp") err = CheckTCP(host, check);
        else if (check.Type == "http") err = CheckHTTP(host, check);
        else err = CheckSMTP(host, check);
        ok = !err;
        std::printf("%s\n", err ? err->message.c_str() : "ok");
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
