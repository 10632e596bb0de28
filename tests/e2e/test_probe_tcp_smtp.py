"""The TCP and SMTP probes against loopback servers, driven through probe_once."""
import os
import re
import socket
import struct
import subprocess
import threading
import time

import pytest

IO_WAIT = 10  # seconds any server step may wait before it gives up


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


needs_ipv6 = pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")


@pytest.fixture(scope="module")
def probe_once():
    path = os.environ.get("PROBE_ONCE_BIN")
    if not path:
        pytest.skip("PROBE_ONCE_BIN is not set")
    return path


def run_probe(binary, kind, host, port, timeout):
    """Runs one probe; returns its one output line and how long it took."""
    start = time.monotonic()
    done = subprocess.run([binary, kind, host, f"port={port}", f"timeout={timeout}"],
                          capture_output=True, text=True, timeout=60)
    elapsed = time.monotonic() - start
    assert done.stderr == ""
    return done.stdout.strip(), elapsed


def endpoint(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def unused_port(family=socket.AF_INET, host="127.0.0.1"):
    """A port with nothing listening on it (bound for a moment, never listened on)."""
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class ScriptedServer:
    """Accepts one connection and plays a script on it in a thread of its own.

    Steps: bytes are sent; "line" reads one line into .lines; "close" closes at once;
    "reset" closes with a reset; "drain" reads until the peer closes and notes how in
    .close_kind ("orderly" or "reset"). Everything received is kept in .received.
    """

    def __init__(self, script, host="127.0.0.1", backlog=8):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family)
        self.listener.bind((host, 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.script = script
        self.lines = []
        self.received = b""
        self.close_kind = None
        self.accepted = False
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def _serve(self):
        self.listener.settimeout(IO_WAIT)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.accepted = True
        conn.settimeout(IO_WAIT)
        pending = b""
        try:
            for step in self.script:
                if isinstance(step, bytes):
                    conn.sendall(step)
                elif step == "line":
                    while b"\n" not in pending:
                        chunk = conn.recv(4096)
                        if not chunk:
                            return
                        pending += chunk
                        self.received += chunk
                    line, pending = pending.split(b"\n", 1)
                    self.lines.append(line)
                elif step == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                elif step == "close":
                    return
                elif step == "drain":
                    self._drain(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def _drain(self, conn):
        try:
            while chunk := conn.recv(4096):
                self.received += chunk
            self.close_kind = "orderly"
        except ConnectionResetError:
            self.close_kind = "reset"

    def finish(self):
        if self.thread:
            self.thread.join(IO_WAIT + 5)
            assert not self.thread.is_alive(), "server thread did not end"
        self.listener.close()


@pytest.fixture
def serve():
    servers = []

    def start(script, host="127.0.0.1", backlog=8):
        server = ScriptedServer(script, host, backlog).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.finish()


def helo_name():
    """The machine's own HELO name: its name when that holds a dot, else the first name of the
    /etc/hosts line that lists it when that one does, else the plain name."""
    name = socket.gethostname()
    if not re.fullmatch(r"[A-Za-z0-9.-]+", name):
        return "localhost"
    if "." in name:
        return name
    with open("/etc/hosts") as hosts:
        for line in hosts:
            words = line.split("#")[0].split()
            if name.lower() in (w.lower() for w in words[1:]):
                return words[1] if "." in words[1] else name
    return name


# --- TCP probe ---------------------------------------------------------------------------

@pytest.mark.parametrize("host", ["127.0.0.1", pytest.param("::1", marks=needs_ipv6)])
def test_tcp_open_port_sees_handshake_then_orderly_close(probe_once, serve, host):
    server = serve(["drain"], host)
    out, _ = run_probe(probe_once, "tcp", host, server.port, 2)
    server.finish()
    assert out == "ok"
    assert server.accepted
    assert server.close_kind == "orderly"
    assert server.received == b""


def test_tcp_huge_timeout_is_not_taken_for_a_passed_deadline(probe_once, serve):
    server = serve(["drain"])
    out, _ = run_probe(probe_once, "tcp", "127.0.0.1", server.port, 2**63 - 1)
    assert out == "ok"


@pytest.mark.parametrize("family,host", [(socket.AF_INET, "127.0.0.1"),
                                         pytest.param(socket.AF_INET6, "::1", marks=needs_ipv6)])
@pytest.mark.parametrize("kind", ["tcp", "smtp"])
def test_closed_port_is_refused(probe_once, kind, family, host):
    port = unused_port(family, host)
    out, _ = run_probe(probe_once, kind, host, port, 2)
    assert out == f"dial tcp {endpoint(host, port)}: connect: connection refused"


@pytest.mark.parametrize("kind", ["tcp", "smtp"])
def test_negative_timeout_fails_at_once_without_a_connection(probe_once, kind):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        out, elapsed = run_probe(probe_once, kind, "127.0.0.1", port, -1)
        assert out == f"dial tcp 127.0.0.1:{port}: i/o timeout"
        assert elapsed < 5
        listener.settimeout(0.3)
        with pytest.raises(socket.timeout):
            listener.accept()


def test_tcp_unanswered_connect_times_out(probe_once):
    # A listener whose accept queue is full drops new SYNs, so the connect gets no answer.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = []
        try:
            for _ in range(3):
                filler = socket.socket()
                filler.setblocking(False)
                filler.connect_ex(("127.0.0.1", port))
                fillers.append(filler)
            time.sleep(0.2)
            out, elapsed = run_probe(probe_once, "tcp", "127.0.0.1", port, 1)
        finally:
            for filler in fillers:
                filler.close()
    assert out == f"dial tcp 127.0.0.1:{port}: i/o timeout"
    assert 0.9 <= elapsed < 10


@pytest.mark.parametrize("kind", ["tcp", "smtp"])
@pytest.mark.parametrize("host,port,message", [
    ("127.0.0.1", 70000, "dial tcp 127.0.0.1:70000: invalid port"),
    ("::1", -1, "dial tcp [::1]:-1: invalid port"),
    ("localhost", 25, "dial tcp: invalid IP address"),
    ("fe80::1%lo", 25, "dial tcp: invalid IP address"),
])
def test_unusable_endpoint_gives_one_line(probe_once, kind, host, port, message):
    out, _ = run_probe(probe_once, kind, host, port, 2)
    assert out == message


# --- SMTP probe --------------------------------------------------------------------------

GREET = b"220 mx.example ESMTP ready\r\n"
HELLO = b"250 mx.example\r\n"
BYE = b"221 bye\r\n"


@pytest.mark.parametrize("script", [
    [GREET, "line", HELLO, "line", BYE, "drain"],
    [b"220-mx.example ESMTP\r\n220-no UCE\r\n220 ready\r\n", "line",
     b"250-mx.example\n250-PIPELINING\n250 HELP\n", "line", BYE, "drain"],
    # Greeting and reply split in awkward places still read as whole replies.
    [b"220-mx", b".example\r", b"\n220 ok\r\n", "line", b"25", b"0 ok\r\n", "line", BYE, "drain"],
], ids=["single lines", "continued lines", "split packets"])
def test_smtp_conversation_succeeds_and_closes_orderly(probe_once, serve, script):
    server = serve(script)
    out, _ = run_probe(probe_once, "smtp", "127.0.0.1", server.port, 2)
    server.finish()
    assert out == "ok"
    assert server.lines == [f"HELO {helo_name()}\r".encode(), b"QUIT\r"]
    assert server.close_kind == "orderly"


def helo_sent(probe_once, serve, extra=(), wrap=()):
    """The HELO line a probe sends, run through `wrap` (a command prefix) with `extra` arguments."""
    server = serve([GREET, "line", HELLO, "line", BYE, "drain"])
    done = subprocess.run([*wrap, probe_once, "smtp", "127.0.0.1", f"port={server.port}", "timeout=5", *extra],
                          capture_output=True, text=True, timeout=60)
    server.finish()
    assert done.stdout.strip() == "ok", done.stderr
    return server.lines[0]


def test_smtp_helo_names_the_configured_host(probe_once, serve):
    assert helo_sent(probe_once, serve, ["host=mx-probe.example.org"]) == b"HELO mx-probe.example.org\r"


def test_service_accepts_any_smtp_host_and_sends_only_a_valid_one(serve, service_runner, pfctl, tmp_path):
    """A `host` that HELO cannot carry starts the service as before; the probe says its own name."""
    hosts = {"ipv6": ("2001:db8::1", helo_name()), "blank": ("mail relay", helo_name()),
             "crlf": ("mx.example.org\\r\\nMAIL FROM:<x@example.org>", helo_name()),
             "valid": ("mx-probe.example.org", "mx-probe.example.org")}
    servers = {name: serve([GREET, "line", HELLO, "line", BYE, "drain"]) for name in hosts}
    conf = tmp_path / "conf.yaml"
    conf.write_text("".join(
        f'{name}: {{tables: [t], hosts: [127.0.0.1], check: {{type: smtp, host: "{host}", '
        f'port: {servers[name].port}, timeout: 5, interval: 60}}}}\n' for name, (host, _) in hosts.items()))
    service = service_runner(conf, env=pfctl.env())
    service.wait_for(r"^Checking group ", count=len(hosts))
    service.wait_for(r"^Status for ", count=len(hosts), timeout=20)
    assert service.interrupt() == 0
    for name, (_, want) in hosts.items():
        servers[name].finish()
        assert servers[name].lines[:1] == [f"HELO {want}\r".encode()], name


@pytest.mark.parametrize("hostname,hosts,want", [
    ("box", "127.0.0.1 localhost\n127.0.1.1 box.example.net box\n", "box.example.net"),
    ("box", "127.0.0.1 localhost\n", "box"),
    ("box.example.com", "127.0.1.1 box.example.net box\n", "box.example.com"),
    ("box", "127.0.0.1 localhost\r\n127.0.1.1 box.example.net box\r\n", "box.example.net"),
    ("box", "127.0.1.1 Box.Example.NET BOX\n", "Box.Example.NET"),
    ("box", None, "box"),
], ids=["full name from hosts", "plain name", "full name already", "CR LF line ends", "letter case",
        "a FIFO is not waited on"])
def test_smtp_helo_defaults_to_the_machines_full_name(probe_once, serve, tmp_path, hostname, hosts, want):
    """In namespaces of its own, the probe sees a host name and an /etc/hosts made for the test."""
    hosts_file = tmp_path / "hosts"
    if hosts is None:
        os.mkfifo(hosts_file)
    else:
        hosts_file.write_bytes(hosts.encode())
    wrap = ["unshare", "--mount", "--uts", "sh", "-c",
            f'hostname {hostname} && mount --bind {hosts_file} /etc/hosts && exec "$@"', "sh"]
    made = subprocess.run([*wrap, "true"], capture_output=True, text=True, timeout=30)
    if made.returncode != 0:
        pytest.skip(f"cannot make mount and UTS namespaces here: {made.stderr.strip()}")
    assert helo_sent(probe_once, serve, wrap=wrap) == f"HELO {want}\r".encode()


@pytest.mark.parametrize("script", [
    [GREET, "line", HELLO, "line", "drain"],          # never answers QUIT
    [GREET, "line", HELLO, "close"],                  # closes before QUIT arrives
    [GREET, "line", HELLO, "line", "reset"],          # resets after QUIT
], ids=["no QUIT reply", "closed before QUIT", "reset after QUIT"])
def test_smtp_goodbye_trouble_does_not_fail(probe_once, serve, script):
    server = serve(script)
    out, elapsed = run_probe(probe_once, "smtp", "127.0.0.1", server.port, 3)
    server.finish()
    assert out == "ok"
    assert elapsed < 3 + 2


@pytest.mark.parametrize("script,stage_and_cause", [
    ([b"554 5.3.2 Service unavailable\r\n", "line", "drain"],
     'greeting: unexpected reply "554 5.3.2 Service unavailable"'),
    ([b"220-mx\r\n554 no\r\n", "drain"], 'greeting: unexpected reply "220-mx"'),
    ([b"SSH-2.0-server\r\n", "drain"], 'greeting: unexpected reply "SSH-2.0-server"'),
    ([b"220 " + b"x" * 600 + b"\r\n", "drain"], "greeting: reply line too long"),
    # Far more than is read: what is left unread must not turn the close into a reset.
    ([b"220 " + b"x" * 20000, "drain"], "greeting: reply line too long"),
    ([b"220-" + b"x" * 400 + b"\r\n"] * 11 + ["drain"], "greeting: reply too long"),
    (["close"], "greeting: EOF"),
    ([b"220-mx\r\n", "close"], "greeting: unexpected EOF"),
    ([GREET, "line", b"550 5.7.1 go away\r\n", "line", "drain"], 'HELO: unexpected reply "550 5.7.1 go away"'),
    ([GREET, "line", "close"], "HELO: EOF"),
    # A reset right after the accept may overtake the connect's completion; one after HELO
    # cannot, so it shows the system error text of a reset reliably.
    ([GREET, "line", "reset"], "HELO: connection reset by peer"),
], ids=["refused greeting", "code changes", "not smtp", "long line", "endless line", "long reply", "closed at once",
        "closed mid-reply", "HELO refused", "closed after HELO", "reset after HELO"])
def test_smtp_failures(probe_once, serve, script, stage_and_cause):
    server = serve(script)
    out, elapsed = run_probe(probe_once, "smtp", "127.0.0.1", server.port, 3)
    server.finish()
    assert out == f"smtp 127.0.0.1:{server.port}: {stage_and_cause}"
    assert elapsed < 3 + 2
    if server.close_kind is not None:
        assert server.close_kind == "orderly"


def test_smtp_refused_greeting_says_quit_and_never_helo(probe_once, serve):
    server = serve([b"554 not now\r\n", "line", BYE, "drain"])
    out, _ = run_probe(probe_once, "smtp", "127.0.0.1", server.port, 2)
    server.finish()
    assert out.endswith('greeting: unexpected reply "554 not now"')
    assert server.lines == [b"QUIT\r"]
    assert server.close_kind == "orderly"


@pytest.mark.parametrize("script,stage", [
    (["drain"], "greeting"),
    ([b"220-still greeting\r\n", "drain"], "greeting"),
    ([GREET, "line", "drain"], "HELO"),
], ids=["silent", "unfinished greeting", "no HELO reply"])
def test_smtp_silence_times_out_after_the_timeout(probe_once, serve, script, stage):
    server = serve(script)
    out, elapsed = run_probe(probe_once, "smtp", "127.0.0.1", server.port, 1)
    server.finish()
    assert out == f"smtp 127.0.0.1:{server.port}: {stage}: i/o timeout"
    assert 0.9 <= elapsed < 1 + 3
    assert server.close_kind == "orderly"


@needs_ipv6
def test_smtp_ipv6_endpoint(probe_once, serve):
    server = serve([b"421 busy\r\n", "line", "drain"], "::1")
    out, _ = run_probe(probe_once, "smtp", "::1", server.port, 2)
    server.finish()
    assert out == f'smtp [::1]:{server.port}: greeting: unexpected reply "421 busy"'
