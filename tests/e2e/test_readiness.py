"""Readiness for a Type=notify unit: the service tells the manager behind NOTIFY_SOCKET that it
is ready once every group has started and SIGINT is taken over, and that it is stopping at the
first SIGINT. Here a datagram socket of the test stands in for the manager."""
import signal
import socket
import subprocess

import pytest

from conftest import binary, closed_port, write_config

GROUPS = """\
a:
  tables: [ta]
  hosts: [127.0.0.1]
  check: {{type: tcp, port: {port}, interval: 60}}
b:
  tables: [tb]
  hosts: [127.0.0.2]
  check: {{type: tcp, port: {port}, interval: 60}}
"""


@pytest.fixture
def manager(tmp_path):
    """The manager's end: a bound datagram socket, its path for NOTIFY_SOCKET, and a bounded
    receive that returns the next message or None after the timeout."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
    path = str(tmp_path / "notify")
    sock.bind(path)

    class Manager:
        socket_path = path

        def receive(self, timeout):
            sock.settimeout(timeout)
            try:
                return sock.recv(4096).decode()
            except socket.timeout:
                return None

    yield Manager()
    sock.close()


def test_ready_after_every_group_started_and_stopping_at_sigint(tmp_path, service_runner, pfctl, manager):
    conf = write_config(tmp_path, GROUPS.format(port=closed_port()))
    s = service_runner(conf, env=pfctl.env(NOTIFY_SOCKET=manager.socket_path))
    assert manager.receive(10) == "READY=1"
    # Ready means SIGINT is ours: sent at once, it runs the stop sequence instead of killing the
    # process. Both groups were started before it (one ordered log).
    s.proc.send_signal(signal.SIGINT)
    assert manager.receive(10) == "STOPPING=1"
    assert s.wait() == 0
    messages = s.messages()
    received = messages.index("Received signal interrupt")
    assert sum(m.startswith("Checking group") for m in messages[:received]) == 2
    assert manager.receive(0.2) is None
    assert not any("notify" in m for m in s.messages())


def test_refused_configuration_is_never_ready(tmp_path, pfctl, manager):
    conf = write_config(tmp_path, "web:\n  tables: [t]\n  check: {type: tcp, port: 1}\n")
    env = pfctl.env(NOTIFY_SOCKET=manager.socket_path)
    r = subprocess.run([binary(), "-f", str(conf)], env=env, capture_output=True, timeout=10)
    assert r.returncode == 1
    assert r.stderr.decode().splitlines()[-1].endswith("Configuration error #No hosts in group web")
    assert manager.receive(0.2) is None


def test_unreachable_manager_is_logged_and_the_service_runs_on(tmp_path, service_runner, pfctl):
    conf = write_config(tmp_path, GROUPS.format(port=closed_port()))
    s = service_runner(conf, env=pfctl.env(NOTIFY_SOCKET=str(tmp_path / "nobody-listens")))
    s.wait_for("^Unable to notify systemd of READY=1 sd_notify: no such file or directory$")
    s.wait_for("^Status for  127.0.0.1 is 1 in group a$")
    assert s.interrupt() == 0
    assert "Unable to notify systemd of STOPPING=1 sd_notify: no such file or directory" in s.messages()
