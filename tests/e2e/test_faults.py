"""Faults from outside: hostile HTTP and SMTP servers, a full accept queue, a misbehaving pfctl,
SIGINT amid hundreds of probes, a log reader that goes away, and a long run at a high rate.
Each test checks what the operator sees in the log and the tables, and that the service goes on.
HTTP servers listen on port 80 of 127.0.9.x; the large runs use 127.0.6.x and 127.0.7.x."""
import errno
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import HEADER, binary, closed_port, exit_when_log_reader_goes_away, write_config

# In a sanitizer build the allocator keeps freed memory in quarantine, so the resident size
# says nothing about leaks there.
SANITIZED = any(name in os.environ for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"))


@pytest.fixture(scope="module", autouse=True)
def many_descriptors():
    """The large runs hold hundreds of sockets in this process and in the service."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class Server:
    """Listens on (host, port) and hands every connection to `behaviour(conn, server)` on a
    thread of its own. `accept=False` leaves connections in the accept queue."""

    def __init__(self, host, port, behaviour=None, backlog=64, accept=True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # A socket of an earlier test on the same address may still be closing: bounded retries.
        deadline = time.monotonic() + 5
        while True:
            try:
                self.sock.bind((host, port))
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.sock.listen(backlog)
        self.host, self.port = host, self.sock.getsockname()[1]
        self.behaviour = behaviour
        self.stopping = threading.Event()
        self.connections = 0
        self.sent = 0
        self._threads = []
        self._conns = []
        if accept:
            self._threads.append(threading.Thread(target=self._accept, daemon=True))
            self._threads[0].start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            self._conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn):
        conn.settimeout(5)
        try:
            self.behaviour(conn, self)
        except OSError:
            pass
        finally:
            conn.close()

    def send(self, conn, data):
        conn.sendall(data)
        self.sent += len(data)

    def close(self):
        self.stopping.set()
        for conn in list(self._conns):
            try:
                conn.shutdown(socket.SHUT_RDWR)  # ends a wait in recv() at once
            except OSError:
                pass
        for t in list(self._threads):
            t.join(timeout=6)
        self.sock.close()


@pytest.fixture
def servers():
    made = []

    def make(*args, **kwargs):
        s = Server(*args, **kwargs)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def read_request(conn, server):
    """One request head, or None once the client has closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        if server.stopping.is_set():
            return None
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def keep_alive_ok(conn, server):
    while read_request(conn, server):
        server.send(conn, b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")


def garbage(conn, server):
    if read_request(conn, server):
        server.send(conn, b"\x16\x03\x01\x00\xff not a reply \xfe\r\n\r\n")


def reset(conn, server):
    if read_request(conn, server):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def trickle(conn, server, data):
    for i in range(len(data)):
        if server.stopping.wait(0.1):
            return
        server.send(conn, data[i:i + 1])


def headers_byte_by_byte(conn, server):
    if read_request(conn, server):
        trickle(conn, server, b"HTTP/1.1 200 OK\r\nX-Slow: " + b"z" * 1000)


def endless_body(conn, server):
    if read_request(conn, server):
        server.send(conn, b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
        chunk = b"x" * 16384
        while not server.stopping.wait(0.005):
            server.send(conn, chunk)


def redirect_loop(conn, server):
    while read_request(conn, server):
        server.send(conn, b"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n")


def huge_header_line(conn, server):
    if read_request(conn, server):
        server.send(conn, b"HTTP/1.1 200 OK\r\nX-Huge: " + b"h" * (4 << 20) + b"\r\n\r\n")


def header_section_past_ten_mib(conn, server):
    if read_request(conn, server):
        server.send(conn, b"HTTP/1.1 200 OK\r\n" + (b"X-Big: " + b"b" * (1 << 20) + b"\r\n") * 11 + b"\r\n")


def endless_header_lines(conn, server):
    if read_request(conn, server):
        server.send(conn, b"HTTP/1.1 200 OK\r\n")
        while not server.stopping.wait(0.001):
            server.send(conn, b"X-More: " + b"m" * 1000 + b"\r\n")


def smtp_silent(conn, server):
    while not server.stopping.is_set() and conn.recv(4096):
        pass


def smtp_refusal(conn, server):
    server.send(conn, b"554 5.3.2 no service here\r\n")
    smtp_silent(conn, server)


def smtp_closes_mid_reply(conn, server):
    server.send(conn, b"220-mx.example\r\n220-still gree")


def smtp_ok(conn, server):
    server.send(conn, b"220 mx ready\r\n")
    data = b""
    while not server.stopping.is_set():
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
        while b"\n" in data:
            line, data = data.split(b"\n", 1)
            if line.startswith(b"HELO"):
                server.send(conn, b"250 hello\r\n")
            elif line.startswith(b"QUIT"):
                server.send(conn, b"221 bye\r\n")
                return


def stand_in_pfctl(directory, body):
    directory.mkdir(exist_ok=True)
    script = directory / "pfctl"
    script.write_text("#!/bin/sh\n" + body)
    script.chmod(0o755)
    return script


def recording_pfctl(tmp_path):
    log = tmp_path / "pfctl.log"
    stand_in_pfctl(tmp_path / "bin", f'echo "$*" >> "{log}"\n')
    return log


def env_with(directory):
    return dict(os.environ, PATH=f"{directory}:/usr/bin:/bin")


def count(messages, pattern):
    rx = re.compile(pattern)
    return sum(1 for m in messages if rx.search(m))


def stop_and_check_closing_lines(service, groups, hosts, limit=15):
    """SIGINT: exit status 0, and one closing line from every group and every checker."""
    assert service.interrupt(timeout=limit) == 0
    messages = service.messages()
    for name in groups:
        assert messages.count(f"checkGroup {name} stopChannel") == 1, name
    for name, host in hosts:
        assert messages.count(f"checkHost {host} group {name} stopChannel") == 1, (name, host)
    return messages


# group, address, server behaviour, check settings, status, failure line's message (a pattern)
HTTP_CASES = [
    ("garbage", "127.0.9.1", garbage, "timeout: 3", 1, re.escape('Head "http://127.0.9.1/": malformed HTTP response')),
    ("reset", "127.0.9.2", reset, "timeout: 3", 1, re.escape('Head "http://127.0.9.2/": read: connection reset by peer')),
    ("trickle", "127.0.9.3", headers_byte_by_byte, "timeout: 1", 1, re.escape(
        'Head "http://127.0.9.3/": context deadline exceeded (client timeout exceeded while awaiting headers)')),
    # The headers came: the probe succeeds when the time limit cuts the body short.
    ("endless", "127.0.9.4", endless_body, "timeout: 1, method: GET", 0, None),
    ("loop", "127.0.9.5", redirect_loop, "timeout: 3", 1, re.escape('Head "/loop": stopped after 10 redirects')),
    # A header line of 4 MiB is an answer: the head may hold 10 MiB in all, whatever its lines.
    ("huge", "127.0.9.6", huge_header_line, "timeout: 3", 0, None),
    # Past that it fails in the client's own words, well before the deadline.
    ("toolarge", "127.0.9.8", header_section_past_ten_mib, "timeout: 3", 1,
     re.escape('Head "http://127.0.9.8/": header section too large')),
    ("headers", "127.0.9.7", endless_header_lines, "timeout: 3", 1, re.escape('Head "http://127.0.9.7/": ') + r"\S.*"),
]


def test_hostile_http_servers_fail_their_probes_and_nothing_else(tmp_path, service_runner, servers):
    log = recording_pfctl(tmp_path)
    made = {name: servers(host, 80, behaviour) for name, host, behaviour, *_ in HTTP_CASES}
    servers("127.0.9.9", 80, keep_alive_ok)
    text = "".join(f"{name}: {{tables: [{name}], hosts: [{host}], check: {{type: http, interval: 1, {extra}}}}}\n"
                   for name, host, _, extra, _, _ in HTTP_CASES)
    text += "control: {tables: [control], hosts: [127.0.9.9], check: {type: http, timeout: 3, interval: 1}}\n"
    s = service_runner(write_config(tmp_path, text), env=env_with(tmp_path / "bin"))
    for name, host, *_ in HTTP_CASES:
        s.wait_for(f"^Status for  {re.escape(host)} is [01] in group {name}$", timeout=20, count=3)
    messages = stop_and_check_closing_lines(s, [c[0] for c in HTTP_CASES] + ["control"],
                                            [(c[0], c[1]) for c in HTTP_CASES] + [("control", "127.0.9.9")])
    commands = log.read_text().splitlines()
    for name, host, _, _, status, message in HTTP_CASES:
        statuses = [m for m in messages if m.startswith(f"Status for  {host} ")]
        assert statuses and all(m == f"Status for  {host} is {status} in group {name}" for m in statuses), statuses
        failures = [m for m in messages if m.startswith(f"checkHost {host} group {name} error ")]
        if message is None:
            assert failures == []
        else:
            line = f"checkHost {re.escape(host)} group {name} error {message}"
            assert failures and all(re.fullmatch(line, m) for m in failures), failures
        op = "add" if status == 0 else "del"
        assert commands.count(f"-t {name} -T {op} {host}") == len(statuses)
    # A body cut short by the time limit leaves its connection unusable: every probe opens its own.
    endless = count(messages, r"^Status for  127\.0\.9\.4 ")
    assert endless <= made["endless"].connections <= endless + 1
    assert made["endless"].sent > endless * 100000
    # The shared HTTP client went on serving the well-behaved server at its interval throughout.
    assert count(messages, r"^Status for  127\.0\.9\.9 is 0 in group control$") >= 3
    assert [m for m in messages if m.startswith("checkHost 127.0.9.9 group control error")] == []
    # Every line of the log is a record of its own.
    assert all(re.match(HEADER, line) for line in s.lines)


SMTP_CASES = [
    ("silent", "127.0.9.20", smtp_silent, "greeting: i/o timeout"),
    ("refusal", "127.0.9.21", smtp_refusal, 'greeting: unexpected reply "554 5.3.2 no service here"'),
    ("midreply", "127.0.9.22", smtp_closes_mid_reply, "greeting: unexpected EOF"),
]


def test_hostile_smtp_servers_and_a_full_accept_queue(tmp_path, service_runner, servers):
    log = recording_pfctl(tmp_path)
    lines = []
    expected = {}
    for name, host, behaviour, cause in SMTP_CASES:
        srv = servers(host, 0, behaviour)
        lines.append(f"{name}: {{tables: [{name}], hosts: [{host}], check: {{type: smtp, port: {srv.port}, timeout: 1, interval: 1}}}}\n")
        expected[name] = (host, f"smtp {host}:{srv.port}: {cause}")
    # A peer whose accept queue is full drops the handshake: the connect runs into the time limit.
    full = servers("127.0.9.30", 0, backlog=0, accept=False)
    fillers = []
    for _ in range(3):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(("127.0.9.30", full.port))
        fillers.append(f)
    time.sleep(0.2)
    for kind in ("tcp", "smtp"):
        name = f"full{kind}"
        lines.append(f"{name}: {{tables: [{name}], hosts: [127.0.9.30], check: {{type: {kind}, port: {full.port}, timeout: 1, interval: 1}}}}\n")
        expected[name] = ("127.0.9.30", f"dial tcp 127.0.9.30:{full.port}: i/o timeout")
    ok = servers("127.0.9.31", 0, smtp_ok)
    lines.append(f"control: {{tables: [control], hosts: [127.0.9.31], check: {{type: smtp, port: {ok.port}, interval: 1}}}}\n")
    try:
        s = service_runner(write_config(tmp_path, "".join(lines)), env=env_with(tmp_path / "bin"))
        for name, (host, _) in expected.items():
            s.wait_for(f"^Status for  {re.escape(host)} is 1 in group {name}$", timeout=20, count=3)
        messages = stop_and_check_closing_lines(s, list(expected) + ["control"],
                                                [(n, h) for n, (h, _) in expected.items()] + [("control", "127.0.9.31")])
    finally:
        for f in fillers:
            f.close()
    commands = log.read_text().splitlines()
    for name, (host, message) in expected.items():
        failures = [m for m in messages if m.startswith(f"checkHost {host} group {name} error")]
        assert len(failures) >= 3 and set(failures) == {f"checkHost {host} group {name} error {message}"}, failures
        assert commands.count(f"-t {name} -T del {host}") >= 3
    assert count(messages, r"^Status for  127\.0\.9\.31 is 0 in group control$") >= 3
    assert [m for m in messages if m.startswith("checkHost 127.0.9.31 group control error")] == []


PFCTL_FAULTS = """case "$2" in
fails) exit 1 ;;
crashes) ulimit -c 0; kill -SEGV $$ ;;
floods) head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2 ;;
esac
echo "$*" >> "{log}"
"""


def test_failing_crashing_and_flooding_pfctl_is_logged_and_probing_goes_on(tmp_path, service_runner, tcp_listener):
    log = tmp_path / "pfctl.log"
    pfctl = stand_in_pfctl(tmp_path / "bin", PFCTL_FAULTS.format(log=log))
    port = tcp_listener("127.0.9.40").port
    text = (f"g: {{tables: [fails, crashes, floods, good], hosts: [127.0.9.40], "
            f"check: {{type: tcp, port: {port}, interval: 1}}}}\n")
    s = service_runner(write_config(tmp_path, text), env=env_with(tmp_path / "bin"))
    s.wait_for("^Status for  127.0.9.40 is 0 in group g$", timeout=20, count=3)
    messages = stop_and_check_closing_lines(s, ["g"], [("g", "127.0.9.40")])
    statuses = count(messages, "^Status for ")
    # The two that failed are logged with the path found; the flood never reaches the log.
    for table in ("fails", "crashes"):
        assert messages.count(f"Unable to run command # {pfctl} -t {table} -T add 127.0.9.40") == statuses
    assert count(messages, "Unable to run command") == 2 * statuses
    assert not any("\0" in m for m in messages)
    commands = log.read_text().splitlines()
    assert commands.count("-t floods -T add 127.0.9.40") == statuses
    assert commands.count("-t good -T add 127.0.9.40") == statuses


def ls_descriptors(listing):
    """{fd: target} from the lines of `ls -l /proc/self/fd`."""
    found = {}
    for line in listing.splitlines():
        m = re.search(r" (\d+) -> (.*)$", line)
        if m:
            found[int(m.group(1))] = m.group(2)
    return found


def process_sample(pid):
    """(sockets, other descriptors, resident kB, threads) of a running process."""
    sockets = others = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:"):
            sockets += 1
        else:
            others += 1
    status = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status"))
    return sockets, others, int(status["VmRSS"].split()[0]), int(status["Threads"])


SOAK_SECONDS = 75


def test_an_hour_of_probing_leaves_descriptors_and_memory_flat(tmp_path, service_runner, servers, tcp_listener):
    """200 addresses at interval 1 for a little over a minute: as many probes and pfctl runs as an
    hour of a 20-address firewall at the default interval. Meanwhile one pfctl hangs until it is
    killed after 60 s, and every run of another one lists the descriptors it was given."""
    fdlog = tmp_path / "fds.log"
    marker = tmp_path / "hung-once"
    pfctl = stand_in_pfctl(tmp_path / "bin", f"""case "$2" in
fdcheck) exec 1>>"{fdlog}"; echo --; exec ls -l /proc/self/fd ;;
hang) if mkdir "{marker}" 2>/dev/null; then exec sleep 600; fi ;;
esac
""")
    groups = {}
    # HTTP: kept-alive answers, answers that close the connection, and refusals.
    for i in range(30):
        servers(f"127.0.9.{100 + i}", 80, keep_alive_ok)
    for i in range(10):
        servers(f"127.0.9.{130 + i}", 80, garbage)
    http_hosts = [f"127.0.9.{100 + i}" for i in range(40)] + [f"127.0.9.{200 + i}" for i in range(20)]
    # TCP: listening and closed ports.
    tcp_port = tcp_listener("127.0.6.1").port
    for i in range(2, 41):
        tcp_listener(f"127.0.6.{i}", tcp_port)
    tcp_hosts = [f"127.0.6.{i}" for i in range(1, 41)]
    refused_hosts = [f"127.0.6.{i}" for i in range(101, 141)]
    # SMTP: whole conversations, and greetings that never come.
    smtp = servers("127.0.7.1", 0, smtp_ok)
    for i in range(2, 41):
        servers(f"127.0.7.{i}", smtp.port, smtp_ok)
    for i in range(101, 121):
        servers(f"127.0.7.{i}", smtp.port, smtp_silent)
    smtp_hosts = [f"127.0.7.{i}" for i in range(1, 41)] + [f"127.0.7.{i}" for i in range(101, 121)]

    def add(kind, hosts, check):
        for n in range(0, len(hosts), 10):
            groups[f"{kind}{n // 10}"] = (hosts[n:n + 10], check)

    add("http", http_hosts, "{type: http, timeout: 1, interval: 1}")
    add("tcp", tcp_hosts, f"{{type: tcp, port: {tcp_port}, interval: 1}}")
    add("refused", refused_hosts, f"{{type: tcp, port: {closed_port('127.0.6.101')}, interval: 1}}")
    add("smtp", smtp_hosts, f"{{type: smtp, port: {smtp.port}, timeout: 1, interval: 1}}")
    assert sum(len(h) for h, _ in groups.values()) == 200
    groups["fdcheck"] = (["127.0.6.1"], f"{{type: tcp, port: {tcp_port}, interval: 1}}")
    groups["hang"] = (["127.0.6.2"], f"{{type: tcp, port: {tcp_port}, interval: 1}}")
    text = "".join(f"{name}: {{tables: [{name}], hosts: [{', '.join(hosts)}], check: {check}}}\n"
                   for name, (hosts, check) in groups.items())

    s = service_runner(write_config(tmp_path, text), env=env_with(tmp_path / "bin"))
    pid = s.proc.pid
    samples = []
    started = time.monotonic()
    while time.monotonic() - started < SOAK_SECONDS:
        time.sleep(1)
        assert s.proc.poll() is None, "\n".join(s.lines[-30:])
        samples.append(process_sample(pid))
    hung = s.wait_for(f"^Unable to run command # {re.escape(str(pfctl))} -t hang -T add 127.0.6.2$", timeout=20)
    messages = stop_and_check_closing_lines(s, list(groups), [(g, h) for g, (hs, _) in groups.items() for h in hs])

    # Probing went on at its pace: some 60 probes per address, far more than this bound.
    assert count(messages, "^Status for ") >= 200 * 15
    # After the hung pfctl was killed its group carried on.
    after = messages[messages.index(hung[0]):]
    assert count(after, r"^Status for  127\.0\.6\.2 is 0 in group hang$") >= 1

    # Flat: after warming up, the second half of the run holds no more than the first half. A
    # probe or a pfctl run in progress holds a descriptor for a moment, so the lows show a leak;
    # the highs may never pass one socket per address plus a full pool of idle connections.
    warm = samples[len(samples) // 5: len(samples) // 2]
    late = samples[len(samples) // 2:]
    lows = [(min(x[i] for x in warm), min(x[i] for x in late)) for i in range(4)]
    assert lows[0][1] <= lows[0][0] + 10, samples
    assert lows[1][1] <= lows[1][0] + 3, samples
    assert max(x[0] for x in samples) <= 200 + 100 + 10, samples
    assert max(x[3] for x in late) <= max(x[3] for x in warm), samples
    if not SANITIZED:
        assert max(x[2] for x in late) <= max(x[2] for x in warm) * 1.2 + 8192, samples

    # No descriptor of the service reaches pfctl: standard input and error on the null device,
    # standard output on the log, and only the listing's own directory besides.
    listings = fdlog.read_text().split("--\n")[1:]
    assert len(listings) >= 20
    for listing in listings:
        fds = ls_descriptors(listing)
        assert fds.get(0) == "/dev/null" and fds.get(2) == "/dev/null" and fds.get(1) == str(fdlog), listing
        extra = {fd: target for fd, target in fds.items() if fd > 2 and not re.fullmatch(r"/proc/\d+/fd", target)}
        assert extra == {}, listing


def listening_on(hosts, backlog=128):
    """Listeners that never accept, one per address, all on the same port."""
    for _ in range(20):
        first = socket.socket()
        first.bind((hosts[0], 0))
        port = first.getsockname()[1]
        made = [first]
        try:
            for host in hosts[1:]:
                s = socket.socket()
                made.append(s)
                s.bind((host, port))
            for s in made:
                s.listen(backlog)
            return made, port
        except OSError:
            for s in made:
                s.close()
    raise AssertionError("no port free on every address")


def test_sigint_while_500_addresses_are_being_probed(tmp_path, service_runner, pfctl):
    hosts = [f"127.0.6.{i}" for i in range(1, 251)] + [f"127.0.7.{i}" for i in range(1, 251)]
    # Silent SMTP servers: the handshake completes in the kernel, the greeting never comes, so
    # every checker is inside a 2 s probe nearly all the time.
    sockets, port = listening_on(hosts)
    try:
        groups = {f"g{n}": hosts[n * 50:(n + 1) * 50] for n in range(10)}
        text = "".join(f"{name}: {{tables: [t], hosts: [{', '.join(h)}], check: {{type: smtp, port: {port}, timeout: 2, interval: 1}}}}\n"
                       for name, h in groups.items())
        s = service_runner(write_config(tmp_path, text), env=pfctl.env())
        s.wait_for(r"^checkHost \S+ group g\d error smtp ", timeout=60, count=500)
        # The first probes all started together and have ended; the second ones are under way.
        time.sleep(1)
        stopped = time.monotonic()
        messages = stop_and_check_closing_lines(s, list(groups), [(g, h) for g, hs in groups.items() for h in hs],
                                                limit=30)
        elapsed = time.monotonic() - stopped
    finally:
        for sock in sockets:
            sock.close()
    # A probe in progress is finished first: at most its 2 s, and the rest is bookkeeping.
    assert elapsed < 10, elapsed
    tail = messages[messages.index("Received signal interrupt"):]
    assert tail[1] == "main closing stopChannel"
    assert count(tail, "^check(Host|Group) .* stopChannel$") == 510
    # Most checkers were inside a probe, finished it, and only then logged their closing lines.
    assert count(tail, r"^checkHost \S+ group g\d error smtp ") >= 400


def test_log_reader_going_away_ends_the_process_by_sigpipe(tmp_path, servers):
    """Many threads log at once, and the HTTP client's thread runs, when the reader goes away."""
    stand_in_pfctl(tmp_path / "bin", "exit 1\n")
    servers("127.0.9.50", 80, keep_alive_ok)
    port = closed_port()
    refused = ", ".join(f"127.0.6.{i}" for i in range(1, 51))
    conf = write_config(tmp_path, f"web: {{tables: [t], hosts: [127.0.9.50], check: {{type: http, interval: 1}}}}\n"
                                  f"down: {{tables: [t], hosts: [{refused}], check: {{type: tcp, port: {port}, interval: 1}}}}\n")
    rc = exit_when_log_reader_goes_away(conf, env_with(tmp_path / "bin"), until=b"Status for  127.0.9.50 is 0")
    assert rc == -signal.SIGPIPE


def test_configuration_that_never_ends_is_refused_not_read_into_all_memory(tmp_path):
    r = subprocess.run([binary(), "-f", "/dev/zero"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1][20:] == "Configuration open error #read /dev/zero: file too large "
