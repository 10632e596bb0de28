"""The two processes of the service: the main process, which probes and holds no capability, and
its command runner, which alone keeps CAP_NET_ADMIN and runs the pfctl commands."""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import closed_port, write_config

CAP_NET_ADMIN = 1 << 12
NOBODY = "65534\t65534\t65534\t65534"


def need_root():
    if os.geteuid() != 0:
        pytest.skip("needs root")


def status_fields(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def runner_of(main_pid):
    with open(f"/proc/{main_pid}/task/{main_pid}/children") as f:
        children = [int(p) for p in f.read().split()]
    assert len(children) == 1, children
    return children[0]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0] not in "ZX"
    except FileNotFoundError:
        return False


def kill_all(pids):
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


def failing_group(tmp_path, name="g", host="127.0.0.1", tables="[t]"):
    return f"{name}: {{tables: {tables}, hosts: [{host}], check: {{type: tcp, port: {closed_port()}, interval: 1}}}}\n"


def test_main_process_holds_no_capability_while_the_runner_changes_real_sets(tmp_path, service_runner, netns):
    need_root()
    backend = os.environ.get("TABLEWARDEN_NFT_BIN")
    if not backend or subprocess.run(["which", "nft"], capture_output=True).returncode != 0:
        pytest.skip("needs the nftables backend and nft")
    sets = "add table inet tablewarden\nadd set inet tablewarden web_v4 { type ipv4_addr; }\n" \
           "add element inet tablewarden web_v4 { 127.0.0.2, 127.0.0.3 }\n"
    made = subprocess.run(netns + ["nft", "-f", "-"], input=sets, capture_output=True, text=True, timeout=20)
    if made.returncode != 0:
        pytest.skip(f"nftables cannot be used in a network namespace here: {made.stderr.strip()}")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(backend, bin_dir / "pfctl")
    conf = write_config(tmp_path, failing_group(tmp_path, "a", "127.0.0.2", "[web]") +
                        failing_group(tmp_path, "b", "127.0.0.3", "[web]"))
    s = service_runner(conf, prefix=netns, env=dict(os.environ, PATH=f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin"))

    def members():
        listed = subprocess.run(netns + ["nft", "list", "set", "inet", "tablewarden", "web_v4"], capture_output=True,
                                text=True, timeout=20, check=True).stdout
        return set(re.findall(r"127\.0\.0\.\d+", listed))

    deadline = time.monotonic() + 15
    while members() and time.monotonic() < deadline:
        time.sleep(0.2)
    assert members() == set()
    main = status_fields(s.proc.pid)
    assert {k: int(main[k], 16) for k in ("CapInh", "CapPrm", "CapEff", "CapAmb", "CapBnd")} == dict.fromkeys(
        ("CapInh", "CapPrm", "CapEff", "CapAmb", "CapBnd"), 0)
    assert main["NoNewPrivs"] == "1"
    runner_pid = runner_of(s.proc.pid)
    runner = status_fields(runner_pid)
    for key in ("CapPrm", "CapEff", "CapBnd"):
        assert int(runner[key], 16) == CAP_NET_ADMIN, (key, runner[key])
    # Its only socket is its channel, a local one; the null device on 0-2; else only its loop's
    # epoll and the pidfds of commands in flight.
    links = {int(fd): os.readlink(f"/proc/{runner_pid}/fd/{fd}") for fd in os.listdir(f"/proc/{runner_pid}/fd")}
    assert [links.pop(fd) for fd in (0, 1, 2)] == ["/dev/null"] * 3, links
    sockets = [l for l in links.values() if l.startswith("socket:")]
    assert len(sockets) == 1, links
    assert all(l.startswith("anon_inode:") for l in links.values() if not l.startswith("socket:")), links
    inode = sockets[0][len("socket:["):-1]
    with open(f"/proc/{runner_pid}/net/unix") as f:
        assert any(line.split()[6] == inode for line in list(f)[1:] if len(line.split()) > 6), links
    # The commands keep working after the checks: more statuses, no failure line.
    s.wait_for(r"^Status for  127\.0\.0\.2 is 1 in group a$", count=4)
    assert s.interrupt() == 0
    assert not [m for m in s.messages() if m.startswith("Unable to run command")]


def test_children_the_service_had_before_it_started_survive_its_commands(tmp_path, service_runner, pfctl):
    child, grandchild = tmp_path / "child.pid", tmp_path / "grandchild.pid"
    conf = write_config(tmp_path, failing_group(tmp_path))
    # As a wrapper or a container's first process would leave them: children of the service.
    wrapper = f'(sleep 60 & echo $! > {grandchild}; wait) & echo $! > {child}; exec "$@"'
    s = service_runner(conf, env=pfctl.env(), prefix=("sh", "-c", wrapper, "sh"))
    pids = []
    try:
        s.wait_for(r"^Status for  127\.0\.0\.1 is 1 in group g$", count=3)
        pids = [int(child.read_text()), int(grandchild.read_text())]
        assert len(pfctl.commands()) >= 2
        assert [alive(p) for p in pids] == [True, True]
        assert s.interrupt() == 0
    finally:
        kill_all(pids)


def test_a_child_the_service_had_before_it_started_is_reaped_when_it_ends(tmp_path, service_runner, pfctl):
    child = tmp_path / "child.pid"
    conf = write_config(tmp_path, failing_group(tmp_path))
    s = service_runner(conf, env=pfctl.env(), prefix=("sh", "-c", f'sleep 0.3 & echo $! > {child}; exec "$@"', "sh"))
    s.wait_for(r"^Status for  127\.0\.0\.1 is 1 in group g$", count=2)
    pid = int(child.read_text())
    deadline = time.monotonic() + 10
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(0.1)
    # Ended long ago: reaped, not left a zombie for the rest of the run.
    assert not os.path.exists(f"/proc/{pid}")
    assert s.interrupt() == 0


def test_slow_path_directory_holds_up_no_probe_and_no_sigint(tmp_path, service_runner, pfctl, tcp_listener):
    need_root()
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse here")
    from fuse_slow import SlowMount
    slow_dir = tmp_path / "slow"
    slow_dir.mkdir()
    try:
        mount = SlowMount(slow_dir, delay=5)
    except OSError as e:
        pytest.skip(f"cannot mount a FUSE file system here: {e}")
    try:
        listener = tcp_listener("127.0.0.2")
        conf = write_config(tmp_path, failing_group(tmp_path) + f"""\
up: {{tables: [t], hosts: [127.0.0.2], check: {{type: tcp, port: {listener.port}, interval: 1}}}}
""")
        s = service_runner(conf, env=dict(pfctl.env(), PATH=f"{slow_dir}:{pfctl.dir}"))
        assert mount.first_lookup.wait(15), "pfctl was never looked for"
        probes = listener.accepted
        time.sleep(1.6)
        # The runner waits for the look-up; the probes go on.
        assert listener.accepted > probes
        sent = time.monotonic()
        s.proc.send_signal(signal.SIGINT)
        s.wait_for(r"^checkHost 127\.0\.0\.2 group up stopChannel$", timeout=5)
        s.wait_for(r"^checkHost 127\.0\.0\.1 group g stopChannel$", timeout=5)
        assert time.monotonic() - sent < 1.0
        # The stop sequence still waits for the command in flight.
        assert s.wait(timeout=20) == 0
    finally:
        mount.close()


def test_a_lost_runner_is_logged_once_and_every_later_command_fails(tmp_path, service_runner, pfctl):
    conf = write_config(tmp_path, failing_group(tmp_path))
    s = service_runner(conf, env=pfctl.env())
    s.wait_for(r"^Status for  127\.0\.0\.1 is 1 in group g$", count=2)
    os.kill(runner_of(s.proc.pid), signal.SIGKILL)
    s.wait_for(r"^Command runner ended \(killed by SIGKILL\): every later pfctl command fails$")
    s.wait_for(r"^Unable to run command # pfctl -t t -T del 127\.0\.0\.1$", count=2)
    assert s.interrupt() == 0
    assert len([m for m in s.messages() if m.startswith("Command runner ended")]) == 1


class TlsServer:
    """Port 443 of `address`: answers every request with 204 over TLS with `cert` and `key`."""

    def __init__(self, address, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 443))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.answered = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            conn.settimeout(5)
            try:
                with self.context.wrap_socket(conn, server_side=True) as tls:
                    request = b""
                    while b"\r\n\r\n" not in request:
                        data = tls.recv(4096)
                        if not data:
                            break
                        request += data
                    tls.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
                    self.answered += 1
            except OSError:
                pass

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()


def test_started_as_root_the_main_process_runs_as_nobody_and_still_reads_root_only_authorities(
        tmp_path, service_runner, pfctl):
    need_root()
    if not shutil.which("openssl"):
        pytest.skip("openssl is not installed")
    from test_probe_http import Server, make_authority_and_certificate, redirect_to
    address = "127.0.9.10"
    # The authority lies in the test's own folder, which only root may enter.
    assert os.stat(tmp_path).st_mode & 0o077 == 0
    ca_cert, cert, key = make_authority_and_certificate(tmp_path, address)
    redirecting = Server(address, redirect_to(f"https://{address}/secure"))
    tls = TlsServer(address, cert, key)
    try:
        conf = write_config(tmp_path, f"web: {{tables: [t], hosts: [{address}], check: {{type: http, interval: 1}}}}\n")
        s = service_runner(conf, env=pfctl.env(SSL_CERT_FILE=str(ca_cert)))
        s.wait_for(rf"^Status for  {re.escape(address)} is 0 in group web$", count=2, timeout=20)
        main = status_fields(s.proc.pid)
        assert (main["Uid"], main["Gid"], main["Groups"]) == (NOBODY, NOBODY, "")
        assert int(main["CapEff"], 16) == 0 and main["NoNewPrivs"] == "1"
        runner = status_fields(runner_of(s.proc.pid))
        assert runner["Uid"].split("\t") == ["0"] * 4
        assert tls.answered >= 2
        assert s.interrupt() == 0
        assert not [m for m in s.messages() if "error" in m or m.startswith("Unable")], s.messages()
    finally:
        redirecting.close()
        tls.close()


def test_both_processes_run_confined_and_pfctl_inherits_the_runners_filter(tmp_path, service_runner, pfctl):
    recorded = tmp_path / "pfctl.status"
    (pfctl.dir / "pfctl").write_text(CAPABILITY_RECORDER.format(out=recorded))
    conf = write_config(tmp_path, failing_group(tmp_path))
    s = service_runner(conf, env=pfctl.env())
    s.wait_for(r"^Status for  127\.0\.0\.1 is 1 in group g$", count=2)
    main = status_fields(s.proc.pid)
    # The sanitizer builds (their runtimes' options set) run the main process unconfined.
    if not any(k in os.environ for k in ("ASAN_OPTIONS", "TSAN_OPTIONS")):
        assert (main["Seccomp"], main["NoNewPrivs"]) == ("2", "1"), main
        # Each its own: the runner was forked before the prober loaded its filter.
        assert main["Seccomp_filters"] == "1"
    assert status_fields(runner_of(s.proc.pid))["Seccomp"] == "2"
    deadline = time.monotonic() + 10
    while "Seccomp" not in (recorded.read_text() if recorded.exists() else "") and time.monotonic() < deadline:
        time.sleep(0.1)
    fields = dict((k, v.strip()) for k, v in (line.split(":", 1) for line in recorded.read_text().splitlines() if ":" in line))
    assert fields["Seccomp"] == "2"
    assert s.interrupt() == 0
    assert not [m for m in s.messages() if m.startswith("Unable")], s.messages()


CAPABILITY_RECORDER = """#!/bin/sh
while read -r line; do echo "$line"; done < /proc/$$/status > {out}
exit 0
"""


@pytest.mark.parametrize("prefix", [(), ("setpriv", "--bounding-set=-setpcap")], ids=["root", "root-without-setpcap"])
def test_pfctl_holds_at_most_cap_net_admin(tmp_path, service_runner, pfctl, prefix):
    need_root()
    if prefix and not shutil.which(prefix[0]):
        pytest.skip(f"{prefix[0]} is not installed")
    recorded = tmp_path / "pfctl.status"
    (pfctl.dir / "pfctl").write_text(CAPABILITY_RECORDER.format(out=recorded))
    conf = write_config(tmp_path, failing_group(tmp_path))
    s = service_runner(conf, env=pfctl.env(), prefix=prefix)
    s.wait_for(r"^Status for  127\.0\.0\.1 is 1 in group g$")
    deadline = time.monotonic() + 10
    while "CapEff" not in (recorded.read_text() if recorded.exists() else "") and time.monotonic() < deadline:
        time.sleep(0.1)
    fields = dict(line.split(":", 1) for line in recorded.read_text().splitlines() if ":" in line)
    for key in ("CapPrm", "CapEff", "CapInh", "CapAmb"):
        assert int(fields[key], 16) & ~CAP_NET_ADMIN == 0, (key, fields[key])
    assert int(fields["CapEff"], 16) == CAP_NET_ADMIN
    assert s.interrupt() == 0


HANGING_PFCTL = """#!/bin/sh
/bin/sleep 60 &
echo $! > {helper}
echo $$ > {own}
exec /bin/sleep 60
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_killed_service_leaves_nothing_its_commands_started(tmp_path, service_runner, pfctl, sig):
    helper, own = tmp_path / "helper.pid", tmp_path / "pfctl.pid"
    (pfctl.dir / "pfctl").write_text(HANGING_PFCTL.format(helper=helper, own=own))
    conf = write_config(tmp_path, failing_group(tmp_path))
    s = service_runner(conf, env=pfctl.env())
    pids = []
    try:
        deadline = time.monotonic() + 10
        while not (helper.exists() and own.exists() and helper.read_text() and own.read_text()):
            assert time.monotonic() < deadline, "pfctl never started"
            time.sleep(0.05)
        pids = [int(helper.read_text()), int(own.read_text())]
        runner = runner_of(s.proc.pid)
        assert [alive(p) for p in pids] == [True, True]
        os.kill(s.proc.pid, sig)
        s.wait(timeout=10)
        deadline = time.monotonic() + 10
        while any(alive(p) for p in pids + [runner]) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [alive(p) for p in pids + [runner]] == [False, False, False]
    finally:
        kill_all(pids)


def test_root_that_may_not_leave_root_is_refused_before_any_probe(tmp_path, service_runner, pfctl):
    need_root()
    if not shutil.which("setpriv"):
        pytest.skip("setpriv is not installed")
    conf = write_config(tmp_path, failing_group(tmp_path))
    s = service_runner(conf, env=pfctl.env(), prefix=("setpriv", "--bounding-set=-setuid,-setgid"))
    assert s.wait() == 1
    assert s.messages()[-1] == ("Unable to drop privileges: setgroups: operation not permitted (a service started "
                                "as root needs CAP_SETGID and CAP_SETUID to leave root)")
    assert not any(m.startswith(("Checking group", "Status for")) for m in s.messages())
    assert pfctl.commands() == []
