#pragma once

// Tells the service manager how far the service is, for a unit of Type=notify: systemd's
// "systemctl start" returns once the service is ready, and a refused configuration fails it at
// once. The manager is found through NOTIFY_SOCKET; outside systemd all three do nothing.
// A failed notification is logged; the service goes on either way.

// Connects to the manager: call before the privileges are dropped. A failure is logged with the
// first notification.
void prepareReadiness();

// Every supervisor has started and SIGINT is taken over.
void notifyReady();

// The first SIGINT arrived: the stop sequence begins.
void notifyStopping();
