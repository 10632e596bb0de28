#include "readiness.h"

#include <systemd/sd-daemon.h>

#include "base/errno_text.h"
#include "base/log.h"

namespace {

// sd_notify answers 0 when no manager listens and a negated errno when the message was not sent.
void notify(const char* state) {
    const int result = ::sd_notify(0, state);
    if (result < 0) {
        base::logLine("Unable to notify systemd of", state, base::systemError("sd_notify", -result));
    }
}

}  // namespace

void notifyReady() { notify("READY=1"); }

void notifyStopping() { notify("STOPPING=1"); }
