#pragma once

// Tells the service manager how far the service is, for a unit of Type=notify: systemd's
// "systemctl start" returns once the service is ready, and a refused configuration fails it at
// once. libsystemd finds the manager through NOTIFY_SOCKET; outside systemd both do nothing.
// A failed notification is logged; the service goes on either way.

// Every supervisor has started and SIGINT is taken over.
void notifyReady();

// The first SIGINT arrived: the stop sequence begins.
void notifyStopping();
