"""The HTTP probe against loopback servers that see every byte: the request on the wire,
redirects, the time limit, kept-alive connections, proxies and TLS. The probe always goes to
port 80, so each test listens on port 80 of its own 127.0.8.x address."""
import os
import re
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import closed_port, write_config

AGENT = b"User-Agent: tablewarden/1.1\r\n"
DEADLINE = "context deadline exceeded (client timeout exceeded while awaiting headers)"


def probe(address, *args, env=None, prefix=(), timeout=60):
    """Runs probe_once; returns (output lines, seconds taken)."""
    binary = os.environ.get("PROBE_ONCE_BIN")
    if not binary:
        pytest.skip("PROBE_ONCE_BIN is not set")
    start = time.monotonic()
    done = subprocess.run(list(prefix) + [binary, "http", address, *args], capture_output=True, timeout=timeout,
                          env=env, stdin=subprocess.DEVNULL)
    return done.stdout.decode().splitlines(), time.monotonic() - start


def respond(status=200, headers=(), body=b""):
    head = f"HTTP/1.1 {status} Status\r\n" + "".join(h + "\r\n" for h in headers)
    return [("send", head.encode() + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)]


class Server:
    """Listens on one address and port; `handler(request, number on its connection)` returns the
    actions for each request: ("send", bytes), ("sleep", seconds), ("close",) or ("reset",)."""

    def __init__(self, address, handler, port=80):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.sock.bind((address, port))
        except PermissionError:
            self.sock.close()
            pytest.skip("port 80 needs root")
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.handler = handler
        self.requests = []  # (connection number, request bytes)
        self.connections = 0
        self._stop = False
        self._stopped = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            t = threading.Thread(target=self._serve, args=(conn, self.connections), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn, number):
        conn.settimeout(0.2)
        buf, count = b"", 0
        with conn:
            while not self._stop:
                while b"\r\n\r\n" in buf:
                    request, buf = buf.split(b"\r\n\r\n", 1)
                    count += 1
                    self.requests.append((number, request + b"\r\n\r\n"))
                    for action in self.handler(request + b"\r\n\r\n", count):
                        if action[0] == "close":
                            return
                        if action[0] == "reset":
                            # A zero linger time makes the close send a reset.
                            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                            return
                        if action[0] == "sleep":
                            self._stopped.wait(action[1])
                        else:
                            try:
                                conn.sendall(action[1])
                            except OSError:
                                return
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not data:
                    return
                buf += data

    def close(self):
        self._stop = True
        self._stopped.set()
        self.sock.close()
        for t in self._threads:
            t.join(timeout=5)


@pytest.fixture
def server():
    made = []

    def make(address, handler, port=80):
        s = Server(address, handler, port)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def ok_handler(status=200):
    return lambda request, n: respond(status)


# --- the request on the wire ---------------------------------------------------------------

WIRE_CASES = [
    # args, response status, expected request
    (["method=HEAD", "uri=/"], 200, b"HEAD / HTTP/1.1\r\nHost: 127.0.8.1\r\n" + AGENT + b"\r\n"),
    (["method=GET", "uri=/status?x=1"], 404,
     b"GET /status?x=1 HTTP/1.1\r\nHost: 127.0.8.1\r\n" + AGENT + b"Accept-Encoding: gzip\r\n\r\n"),
    (["method=HEAD", "uri=/a b#part", "host=www.example.com", "port=8080"], 500,
     b"HEAD /a%20b HTTP/1.1\r\nHost: www.example.com\r\n" + AGENT + b"\r\n"),
    (["method=GET", "uri=?q", "host=name with blank:81"], 503,
     b"GET /?q HTTP/1.1\r\nHost: name with blank:81\r\n" + AGENT + b"Accept-Encoding: gzip\r\n\r\n"),
]


@pytest.mark.parametrize("args,status,expected", WIRE_CASES)
def test_request_on_the_wire_and_any_status_succeeds(server, args, status, expected):
    srv = server("127.0.8.1", ok_handler(status))
    out, _ = probe("127.0.8.1", "timeout=2", *args)
    assert out == ["ok"]
    assert [r for _, r in srv.requests] == [expected]


def test_uri_running_into_the_authority_picks_the_port(server):
    srv = server("127.0.8.2", ok_handler(), port=8080)
    out, _ = probe("127.0.8.2", "timeout=2", "method=HEAD", "uri=:8080/")
    assert out == ["ok"]
    assert srv.requests == [(1, b"HEAD / HTTP/1.1\r\nHost: 127.0.8.2:8080\r\n" + AGENT + b"\r\n")]


def test_ipv6_address_in_brackets(server):
    try:
        srv = server("::1", ok_handler())
    except OSError as e:
        pytest.skip(f"no IPv6 loopback: {e}")
    out, _ = probe("::1", "timeout=2", "method=HEAD", "uri=/")
    assert out == ["ok"]
    assert srv.requests == [(1, b"HEAD / HTTP/1.1\r\nHost: [::1]\r\n" + AGENT + b"\r\n")]


# --- failures ------------------------------------------------------------------------------

FAILURE_CASES = [
    # server behaviour, args, message, connections the server sees
    (None, ["method=HEAD", "uri=/"],
     'Head "http://127.0.8.10/": dial tcp 127.0.8.10:80: connect: connection refused', 0),
    # A new connection closed without a response is not tried again.
    ("eof", ["method=HEAD", "uri=/"], 'Head "http://127.0.8.10/": EOF', 1),
    ("garbage", ["method=GET", "uri=/"], 'Get "http://127.0.8.10/": malformed HTTP response', 1),
    ("ok", ["method=HEAD", "uri=/%zz"], 'parse "http://127.0.8.10/%zz": invalid URL escape "%zz"', 0),
    ("ok", ["method=HEAD", "uri=:x/"], 'parse "http://127.0.8.10:x/": invalid port ":x" after host', 0),
    ("ok", ["method=HEAD", "uri=/a\tb"], 'parse "http://127.0.8.10/a\\tb": invalid control character in URL', 0),
    ("ok", ["method=HEAD", "uri=health"],
     'Head "http://127.0.8.10health": dial tcp: lookup 127.0.8.10health: no such host', 0),
    # A Host value that could end the header never reaches the wire.
    ("ok", ["method=GET", "uri=/", "host=evil\r\nX-Injected: 1"], 'Get "http://127.0.8.10/": invalid Host header', 0),
]

BEHAVIOUR = {
    "eof": lambda request, n: [("close",)],
    "garbage": lambda request, n: [("send", b"garbage\r\n\r\n"), ("close",)],
    "ok": ok_handler(),
}


@pytest.mark.parametrize("behaviour,args,message,connections", FAILURE_CASES)
def test_failure_messages(server, behaviour, args, message, connections):
    srv = server("127.0.8.10", BEHAVIOUR[behaviour]) if behaviour else None
    out, _ = probe("127.0.8.10", "timeout=2", *args)
    assert out == [message]
    if srv:
        assert srv.connections == connections


# --- redirects -----------------------------------------------------------------------------

def test_redirect_to_itself_stops_after_ten_requests(server):
    srv = server("127.0.8.20", lambda request, n: respond(301, ["Location: /next"]))
    out, _ = probe("127.0.8.20", "timeout=5", "method=HEAD", "uri=/next")
    assert out == ['Head "/next": stopped after 10 redirects']
    assert len(srv.requests) == 10
    assert srv.connections == 1


def test_redirect_without_location_is_the_final_response(server):
    srv = server("127.0.8.20", ok_handler(302))
    out, _ = probe("127.0.8.20", "timeout=2", "method=HEAD", "uri=/")
    assert out == ["ok"]
    assert len(srv.requests) == 1


def test_redirects_keep_method_host_rule_and_referer(server):
    def first(request, n):
        if request.startswith(b"GET / "):
            return respond(301, ["Location: next"], b"moved")
        return respond(302, ["Location: http://127.0.8.22/final"])

    a = server("127.0.8.21", first)
    b = server("127.0.8.22", ok_handler())
    out, _ = probe("127.0.8.21", "timeout=3", "method=GET", "uri=/", "host=site.example")
    assert out == ["ok"]
    gzip = b"Accept-Encoding: gzip\r\n\r\n"
    # A relative location keeps the configured Host; the short redirect body keeps the connection.
    assert a.requests == [
        (1, b"GET / HTTP/1.1\r\nHost: site.example\r\n" + AGENT + gzip),
        (1, b"GET /next HTTP/1.1\r\nHost: site.example\r\n" + AGENT + b"Referer: http://127.0.8.21/\r\n" + gzip),
    ]
    assert b.requests == [
        (1, b"GET /final HTTP/1.1\r\nHost: 127.0.8.22\r\n" + AGENT + b"Referer: http://127.0.8.21/next\r\n" + gzip),
    ]


@pytest.mark.parametrize("body_length,connections", [(2048, 1), (5000, 2)])
def test_long_redirect_body_closes_the_connection(server, body_length, connections):
    def handler(request, n):
        if request.startswith(b"GET /next "):
            return respond(200)
        return respond(307, ["Location: /next"], b"x" * body_length)

    srv = server("127.0.8.23", handler)
    out, _ = probe("127.0.8.23", "timeout=3", "method=GET", "uri=/")
    assert out == ["ok"]
    assert len(srv.requests) == 2
    assert srv.connections == connections


def test_unparsable_location_fails_with_the_url_that_received_it(server):
    server("127.0.8.24", lambda request, n: respond(302, ["Location: %zz"]))
    out, _ = probe("127.0.8.24", "timeout=2", "method=HEAD", "uri=/")
    assert out == ['Head "http://127.0.8.24/": failed to parse Location header "%zz": invalid URL escape "%zz"']


def test_quoted_server_text_is_cut_to_a_hundred_bytes(server):
    port = closed_port("127.0.8.25")
    locations = {
        "/unparsable": "/" + "a" * 300 + "%zz",
        "/port": "http://127.0.8.25:" + "9" * 300 + "/",
        "/closed": f"http://127.0.8.25:{port}/" + "c" * 5000,
        "/loop": "/" + "l" * 95000,
    }

    def handler(request, n):
        path = request.split(b" ")[1].decode()
        return respond(302, [f"Location: {locations.get(path, locations['/loop'])}"])

    server("127.0.8.25", handler)
    cut = {path: location[:100] for path, location in locations.items()}
    expected = {
        "/unparsable": f'Head "http://127.0.8.25/unparsable": failed to parse Location header "{cut["/unparsable"]}": '
                       'invalid URL escape "%zz"',
        "/port": f'Head "http://127.0.8.25/port": failed to parse Location header "{cut["/port"]}": '
                 f'invalid port "{(":" + "9" * 300 + "/")[:100]}" after host',
        "/closed": f'Head "{cut["/closed"]}": dial tcp 127.0.8.25:{port}: connect: connection refused',
        "/loop": f'Head "{cut["/loop"]}": stopped after 10 redirects',
    }
    for path, message in expected.items():
        out, _ = probe("127.0.8.25", "timeout=5", "method=HEAD", f"uri={path}")
        assert out == [message]


# --- the time limit ------------------------------------------------------------------------

def test_server_that_never_answers_fails_at_the_deadline(server):
    server("127.0.8.30", lambda request, n: [("sleep", 8)])
    out, took = probe("127.0.8.30", "timeout=2", "method=HEAD", "uri=/")
    assert out == [f'Head "http://127.0.8.30/": {DEADLINE}']
    assert 1.8 <= took < 6


def test_slow_body_after_the_headers_succeeds_at_the_deadline(server):
    def trickle(request, n):
        actions = [("send", b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")]
        for _ in range(16):
            actions += [("sleep", 0.5), ("send", b"x")]
        return actions

    server("127.0.8.31", trickle)
    out, took = probe("127.0.8.31", "timeout=2", "method=GET", "uri=/")
    assert out == ["ok"]
    assert 1.8 <= took < 6


def test_negative_timeout_is_still_bounded(server):
    server("127.0.8.32", lambda request, n: [("sleep", 40)])
    out, took = probe("127.0.8.32", "timeout=-1", "method=HEAD", "uri=/", timeout=90)
    assert out == [f'Head "http://127.0.8.32/": {DEADLINE}']
    assert 25 <= took < 45


def test_lookup_that_never_ends_holds_up_nothing_else(server, tcp_listener, service_runner, pfctl, tmp_path):
    """A redirect names a host whose name server never answers: the probe fails at its own limit,
    and another group's probes and SIGINT do not wait for the lookup. In a mount namespace the
    service sees a resolv.conf of the test's own, whose name server drops every query."""
    silent_dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent_dns.bind(("127.0.8.53", 53))  # bound and never read: every query is lost
    files = {"resolv.conf": "nameserver 127.0.8.53\noptions timeout:30 attempts:1\n",
             "nsswitch.conf": "hosts: files dns\n", "hosts": "127.0.0.1 localhost\n"}
    mounts = []
    for name, text in files.items():
        (tmp_path / name).write_text(text)
        mounts.append(f"mount --bind {tmp_path / name} /etc/{name}")
    wrap = ["unshare", "--mount", "sh", "-c", " && ".join(mounts) + ' && exec "$@"', "sh"]
    made = subprocess.run([*wrap, "true"], capture_output=True, text=True, timeout=30)
    if made.returncode != 0:
        silent_dns.close()
        pytest.skip(f"cannot make a mount namespace here: {made.stderr.strip()}")

    first_request = []

    def redirect(request, n):
        first_request.append(time.monotonic())
        return respond(302, ["Location: http://never.answered.test/"])

    server("127.0.8.50", redirect)
    steady = tcp_listener("127.0.8.51")
    conf = write_config(tmp_path, f"""\
slow:
  tables: [t]
  hosts: [127.0.8.50]
  check: {{type: http, uri: /, timeout: 1, interval: 1}}
steady:
  tables: [t]
  hosts: [127.0.8.51]
  check: {{type: tcp, port: {steady.port}, interval: 1}}
""")
    try:
        s = service_runner(conf, env=pfctl.env(), prefix=wrap)
        failed = 'checkHost 127.0.8.50 group slow error Head "http://never.answered.test/": ' + DEADLINE
        s.wait_for("^" + re.escape(failed) + "$")
        took = time.monotonic() - first_request[0]
        s.wait_for("^" + re.escape(failed) + "$", timeout=15, count=3)
        sent = time.monotonic()
        assert s.interrupt() == 0
        stopped = time.monotonic() - sent
    finally:
        silent_dns.close()
    assert 0.8 <= took < 2.5
    # Every lookup is still under way at the stop; the stop waits for none of them.
    assert stopped < 3
    starts = [t for t in steady.accepted_at if t > first_request[0]]
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    assert len(starts) >= 3 and max(gaps) < 2, gaps


REDIRECTOR = r"""
import selectors, socket
# Port 80 of every loopback address of the namespace: each request is sent to a name whose name
# server never answers. The silent name server is bound here too.
silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
silent.bind(("127.0.8.53", 53))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 80))
s.listen(4096)
s.setblocking(False)
sel = selectors.DefaultSelector()
sel.register(s, selectors.EVENT_READ)
reply = b"HTTP/1.1 302 Found\r\nLocation: http://never.answered.test/\r\nContent-Length: 0\r\n\r\n"
print("ready", flush=True)
while True:
    for key, _ in sel.select(30):
        if key.fileobj is s:
            try:
                c, _ = s.accept()
            except BlockingIOError:
                continue
            c.setblocking(False)
            sel.register(c, selectors.EVENT_READ)
            continue
        c = key.fileobj
        try:
            data = c.recv(65536)
        except BlockingIOError:
            continue
        except ConnectionError:
            data = b""
        if not data:
            sel.unregister(c)
            c.close()
        elif b"\r\n\r\n" in data:
            c.send(reply)
"""


def test_a_thousand_lookups_that_never_end_start_no_thread(netns, service_runner, pfctl, tmp_path):
    """1,000 addresses redirect to a name whose name server never answers: every lookup runs on
    the loop, the service keeps one thread, and SIGINT still ends it at once."""
    files = {"resolv.conf": "nameserver 127.0.8.53\n", "hosts": "127.0.0.1 localhost\n"}
    mounts = []
    for name, text in files.items():
        (tmp_path / name).write_text(text)
        mounts.append(f"mount --bind {tmp_path / name} /etc/{name}")
    wrap = netns + ["unshare", "--mount", "sh", "-c", " && ".join(mounts) + ' && exec "$@"', "sh"]
    made = subprocess.run([*wrap, "true"], capture_output=True, text=True, timeout=30)
    if made.returncode != 0:
        pytest.skip(f"cannot make a mount namespace here: {made.stderr.strip()}")
    redirector = subprocess.Popen(netns + [sys.executable, "-c", REDIRECTOR], stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
    try:
        ready, _, _ = select.select([redirector.stdout], [], [], 10)
        assert ready and redirector.stdout.readline() == b"ready\n", "the redirecting server did not start"
        hosts = [f"127.0.{20 + i // 250}.{1 + i % 250}" for i in range(1000)]
        conf = write_config(tmp_path, "many:\n  tables: [t]\n  hosts: [" + ", ".join(hosts) + "]\n"
                            "  check: {type: http, uri: /, timeout: 2, interval: 3}\n")
        s = service_runner(conf, env=pfctl.env(), prefix=wrap)
        failed = 'error Head "http://never.answered.test/": ' + DEADLINE
        s.wait_for(re.escape(failed) + "$", timeout=30, count=1000)
        threads = []
        for _ in range(10):
            threads.append(status_threads(s.proc.pid))
            time.sleep(0.3)
        assert threads == [1] * 10
        sent = time.monotonic()
        assert s.interrupt(timeout=20) == 0
        assert time.monotonic() - sent < 5
    finally:
        redirector.kill()
        redirector.wait(timeout=10)


def status_threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


# --- kept-alive connections ----------------------------------------------------------------

def chunked(request, n):
    return [("send", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")]


def close_after_response(request, n):
    return respond(200) + [("close",)]


def close_second_request(request, n):
    return [("close",)] if n == 2 else respond(200, body=b"hello")


def reset_second_request(request, n):
    return [("reset",)] if n == 2 else respond(200, body=b"hello")


REUSE_CASES = [
    # handler, connections, requests: the GET body is read to its end, so one connection serves both
    (chunked, 1, 2),
    # an idle connection that the server closed without saying so is not used again
    (close_after_response, 2, 2),
    # a request lost on a pooled connection before any byte of a response goes out once more
    # on a new one, whether the server closed the connection or reset it
    (close_second_request, 2, 3),
    (reset_second_request, 2, 3),
]


@pytest.mark.parametrize("handler,connections,requests", REUSE_CASES)
def test_probes_of_an_address_share_a_kept_alive_connection(server, handler, connections, requests):
    srv = server("127.0.8.33", handler)
    out, _ = probe("127.0.8.33", "timeout=2", "method=GET", "uri=/", "count=2", "pause_ms=1000")
    assert out == ["ok", "ok"]
    assert srv.connections == connections
    assert len(srv.requests) == requests


PARTIAL_REPLIES = [
    # what the server sends on the kept connection before it ends it, the probe's cause
    (b"HTT", "close", "unexpected EOF"),
    (b"HTTP/1.1 200 OK", "close", "unexpected EOF"),
    (b"HTTP/1.1 200 OK\r\n", "close", "unexpected EOF"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Cut: sh", "close", "unexpected EOF"),
    (b"HTTP/1.1 200", "reset", "read: connection reset by peer"),
]


@pytest.mark.parametrize("method", ["HEAD", "GET"])
@pytest.mark.parametrize("reply,end,cause", PARTIAL_REPLIES)
def test_partial_reply_on_a_kept_connection_fails_and_is_not_resent(server, method, reply, end, cause):
    def handler(request, n):
        return [("send", reply), ("sleep", 0.1), (end,)] if n == 2 else respond(200)

    srv = server("127.0.8.34", handler)
    out, _ = probe("127.0.8.34", "timeout=2", f"method={method}", "uri=/", "count=2", "pause_ms=500")
    assert out == ["ok", f'{method.capitalize()} "http://127.0.8.34/": {cause}']
    # One request on the kept connection, nothing after it: no new connection, no resend.
    assert srv.connections == 1
    assert len(srv.requests) == 2


CONNECTION_CASES = [
    # the reply's Connection header lines, the method, connections over three probes
    # only a whole "close" token closes (RFC 9110, 7.6.1)
    (["Connection: closed"], "HEAD", 1),
    (["Connection: x-close"], "HEAD", 1),
    (["Connection: keep-alive, closer"], "GET", 1),
    (["Connection: keep-alive"], "GET", 1),
    # only a "close" token among the options closes, whatever its case and blanks
    (["Connection: close"], "HEAD", 3),
    (["Connection: Close"], "GET", 3),
    (["Connection: keep-alive, close"], "HEAD", 3),
    (["Connection:  close "], "HEAD", 3),
    (["Connection: keep-alive", "Connection: close"], "GET", 3),
]


@pytest.mark.parametrize("headers,method,connections", CONNECTION_CASES)
def test_only_a_close_option_closes_the_connection(server, headers, method, connections):
    srv = server("127.0.8.37", lambda request, n: respond(200, headers, b"hello" if method == "GET" else b""))
    out, _ = probe("127.0.8.37", "timeout=2", f"method={method}", "uri=/", "count=3", "pause_ms=200")
    assert out == ["ok"] * 3
    assert srv.connections == connections
    assert len(srv.requests) == 3


EXTRA = b"x" * 300000

UNASKED_BYTES_CASES = [
    # method, what follows the headers of every reply, connections over four probes
    ("HEAD", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", None),
    # far more than one read takes: what is left waits on the connection until the next probe
    ("HEAD", b"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + EXTRA, 4),
    ("GET", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + EXTRA, 4),
]


# Named, so that the test's name (which pytest puts into the environment) stays short.
@pytest.mark.parametrize("method,reply,connections", UNASKED_BYTES_CASES,
                         ids=["short HEAD body", "long HEAD body", "bytes after a GET body"])
def test_connection_holding_unasked_bytes_is_not_used_again(server, method, reply, connections):
    srv = server("127.0.8.36", lambda request, n: [("send", reply)])
    out, _ = probe("127.0.8.36", "timeout=2", f"method={method}", "uri=/", "count=4", "pause_ms=300")
    assert out == ["ok"] * 4
    # No request goes out on a connection whose unasked bytes are waiting.
    assert len(srv.requests) == 4
    if connections is not None:
        assert srv.connections == connections


def test_probe_short_of_descriptors_fails_and_a_later_one_succeeds(server):
    """Short of descriptors at the first probe, it fails with the reason; once descriptors are
    there again, the next probes succeed."""
    binary = os.environ.get("PROBE_ONCE_BIN")
    if not binary or not shutil.which("prlimit"):
        pytest.skip("PROBE_ONCE_BIN is not set or prlimit is missing")
    srv = server("127.0.8.35", ok_handler())
    # The lowest limit at which the tool starts but the probe finds no descriptor depends on what
    # the runtime holds open (a sanitizer's runtime holds more): the first limit that shows it is used.
    for limit in range(4, 10):
        before = len(srv.requests)
        # prlimit execs the tool, so the PID is the tool's.
        proc = subprocess.Popen(["prlimit", f"--nofile={limit}:1024", binary, "http", "127.0.8.35", "timeout=2",
                                 "method=HEAD", "uri=/", "count=3", "pause_ms=1000", "confine=no"],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            ready, _, _ = select.select([proc.stdout], [], [], 10)
            assert ready
            first = proc.stdout.readline().decode().rstrip("\n")
            if first != 'Head "http://127.0.8.35/": dial tcp 127.0.8.35:80: socket: too many open files':
                continue
            subprocess.run(["prlimit", "--pid", str(proc.pid), "--nofile=1024:1024"], check=True, timeout=10)
            rest, _ = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        assert rest.decode().splitlines() == ["ok", "ok"]
        assert len(srv.requests) - before == 2
        return
    pytest.fail("no descriptor limit between 4 and 9 left the probe without a socket")


# --- proxies -------------------------------------------------------------------------------

PROXY = r"""
import socket, sys
log = open(sys.argv[1], "ab", buffering=0)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.8.9", 3128))
s.listen(8)
s.settimeout(30)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(5)
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = c.recv(65536)
        if not data:
            break
        buf += data
    log.write(buf)
    c.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
    c.close()
"""


@pytest.fixture
def proxy_in_netns(netns, tmp_path):
    """A stand-in proxy on 127.0.8.9:3128 inside a network namespace of its own, so that nothing
    sent to a documentation address can leave the host. Yields (prefix, recorded requests)."""
    log = tmp_path / "proxy.log"
    proc = subprocess.Popen(netns + [sys.executable, "-c", PROXY, str(log)], stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        assert ready and proc.stdout.readline() == b"ready\n", "the stand-in proxy did not start"
        yield netns, lambda: log.read_bytes() if log.exists() else b""
    finally:
        proc.kill()
        proc.wait(timeout=10)


def proxy_env(**values):
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
    env.update(values)
    return env


PROXY_CASES = [
    # environment, address, message, what the proxy receives
    (dict(HTTP_PROXY="http://user:secret@127.0.8.9:3128"), "192.0.2.10", "ok",
     b"HEAD http://192.0.2.10/ HTTP/1.1\r\nHost: 192.0.2.10\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
     + AGENT + b"\r\n"),
    # the request line names the address, the Host header the configured name
    (dict(HTTP_PROXY="", http_proxy="127.0.8.9:3128"), "192.0.2.10 host=site.example", "ok",
     b"HEAD http://192.0.2.10/ HTTP/1.1\r\nHost: site.example\r\n" + AGENT + b"\r\n"),
    (dict(HTTP_PROXY="http://user:secret@127.0.8.9:3129"), "192.0.2.10",
     'Head "http://192.0.2.10/": proxyconnect tcp: dial tcp 127.0.8.9:3129: connect: connection refused', b""),
    (dict(HTTP_PROXY="ftp://user:secret@127.0.8.9:3128"), "192.0.2.10",
     'Head "http://192.0.2.10/": unsupported proxy scheme "ftp"', b""),
    # loopback always goes direct, and so does what NO_PROXY names
    (dict(HTTP_PROXY="http://127.0.8.9:3128"), "127.0.0.1",
     'Head "http://127.0.0.1/": dial tcp 127.0.0.1:80: connect: connection refused', b""),
    (dict(HTTP_PROXY="http://127.0.8.9:3128", NO_PROXY="example.com, 192.0.2.0/24"), "192.0.2.10",
     'Head "http://192.0.2.10/": dial tcp 192.0.2.10:80: connect: network is unreachable', b""),
    (dict(HTTP_PROXY="http://127.0.8.9:3128", no_proxy="192.0.2.10"), "192.0.2.10",
     'Head "http://192.0.2.10/": dial tcp 192.0.2.10:80: connect: network is unreachable', b""),
    # only the service's reading of the exemptions counts: no_proxy is not read when NO_PROXY
    # is set, and an entry that names another port does not exempt port 80
    (dict(HTTP_PROXY="http://127.0.8.9:3128", NO_PROXY="example.org", no_proxy="192.0.2.10"), "192.0.2.10", "ok",
     b"HEAD http://192.0.2.10/ HTTP/1.1\r\nHost: 192.0.2.10\r\n" + AGENT + b"\r\n"),
    (dict(HTTP_PROXY="http://127.0.8.9:3128", NO_PROXY="192.0.2.0/24:1"), "192.0.2.10", "ok",
     b"HEAD http://192.0.2.10/ HTTP/1.1\r\nHost: 192.0.2.10\r\n" + AGENT + b"\r\n"),
    # a range with a port exempts that port of its addresses, and only that one
    (dict(HTTP_PROXY="http://127.0.8.9:3128", NO_PROXY="192.0.2.0/24:8080"), "192.0.2.10 uri=:8080/x",
     'Head "http://192.0.2.10:8080/x": dial tcp 192.0.2.10:8080: connect: network is unreachable', b""),
    (dict(HTTP_PROXY="http://127.0.8.9:3128", NO_PROXY="192.0.2.0/24:1"), "192.0.2.10 uri=:8080/x", "ok",
     b"HEAD http://192.0.2.10:8080/x HTTP/1.1\r\nHost: 192.0.2.10:8080\r\n" + AGENT + b"\r\n"),
    (dict(HTTP_PROXY="http://127.0.8.9:3128", NO_PROXY="2001:db8::/32:8080"), "2001:db8::1 uri=:8080/x",
     'Head "http://[2001:db8::1]:8080/x": dial tcp [2001:db8::1]:8080: connect: network is unreachable', b""),
]


@pytest.mark.parametrize("env,address,message,received", PROXY_CASES)
def test_proxy_from_the_environment(proxy_in_netns, env, address, message, received):
    prefix, recorded = proxy_in_netns
    address, *args = address.split()
    out, _ = probe(address, "timeout=3", "method=HEAD", "uri=/", *args, env=proxy_env(**env), prefix=prefix)
    assert out == [message]
    assert recorded() == received
    assert "secret" not in out[0]


@pytest.mark.parametrize("password", ["Qz#Wv", "Qz/Wv", "Qz?Wv", "Qz@Wv", "Qz Wv", "Qz#/?@: Wv", "Qz:Wv",
                                      "Qz%23%2F%3F%40%20Wv"])
def test_proxy_password_never_shows(password):
    # The proxy's port is closed and 0.0.0.0 is this host: nothing leaves it, whatever the route.
    port = closed_port("127.0.8.9")
    env = proxy_env(HTTP_PROXY=f"http://bob:{password}@127.0.8.9:{port}")
    out, _ = probe("0.0.0.0", "timeout=2", "method=HEAD", "uri=/", env=env)
    assert len(out) == 1
    valid = password in ("Qz:Wv", "Qz%23%2F%3F%40%20Wv")
    cause = (f"proxyconnect tcp: dial tcp 127.0.8.9:{port}: connect: connection refused" if valid else
             f'invalid proxy address "http://bob:xxxxx@127.0.8.9:{port}": invalid user information')
    assert out == [f'Head "http://0.0.0.0/": {cause}']
    assert "Qz" not in out[0] and "Wv" not in out[0]


# --- TLS for https locations ---------------------------------------------------------------

def redirect_to(location):
    return lambda request, n: respond(302, [f"Location: {location}"])


def test_https_location_offers_http2_and_bounds_the_handshake(server):
    server("127.0.8.40", redirect_to("https://127.0.8.40/secure"))
    hello = []
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.8.40", 443))
    listener.listen(4)
    listener.settimeout(15)

    def accept_and_stay_silent():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        conn.settimeout(15)
        try:
            hello.append(conn.recv(65536))
            conn.recv(1)  # holds the connection open until the client gives up
        except OSError:
            pass
        conn.close()

    t = threading.Thread(target=accept_and_stay_silent, daemon=True)
    t.start()
    try:
        out, took = probe("127.0.8.40", "timeout=20", "method=HEAD", "uri=/")
    finally:
        listener.close()
        t.join(timeout=20)
    assert out == ['Head "https://127.0.8.40/secure": TLS handshake timeout']
    assert 9 <= took < 16
    assert hello and b"\x02h2" in hello[0], "the client hello offers no HTTP/2"


def test_https_location_verifies_the_certificate(server, tmp_path):
    if not shutil.which("openssl"):
        pytest.skip("openssl is not installed")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.8.41", "-addext", "subjectAltName=IP:127.0.8.41", "-keyout", str(key), "-out",
                    str(cert)], check=True, capture_output=True, timeout=60)
    server("127.0.8.41", redirect_to("https://127.0.8.41/"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.8.41", 443))
    listener.listen(4)
    listener.settimeout(10)

    def serve_tls():
        try:
            conn, _ = listener.accept()
            with context.wrap_socket(conn, server_side=True) as tls:
                tls.recv(1)
        except OSError:
            pass

    t = threading.Thread(target=serve_tls, daemon=True)
    t.start()
    try:
        out, _ = probe("127.0.8.41", "timeout=5", "method=HEAD", "uri=/")
    finally:
        listener.close()
        t.join(timeout=15)
    assert len(out) == 1 and out[0].startswith('Head "https://127.0.8.41/": ')
    assert "certificate" in out[0]


def make_authority_and_certificate(tmp_path, address):
    """A certificate authority of the test's own and a server certificate for `address` signed by
    it. Returns (authority's certificate, server certificate, server key)."""
    ca_key, ca_cert = tmp_path / "ca.key", tmp_path / "ca.pem"
    key, request, cert = tmp_path / "server.key", tmp_path / "server.csr", tmp_path / "server.pem"
    extensions = tmp_path / "server.ext"
    extensions.write_text(f"subjectAltName=IP:{address}\n")
    for command in (
        ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=tablewarden test authority",
         "-keyout", ca_key, "-out", ca_cert],
        ["req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={address}", "-keyout", key, "-out", request],
        ["x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-days", "1",
         "-extfile", extensions, "-out", cert],
    ):
        subprocess.run(["openssl", *map(str, command)], check=True, capture_output=True, timeout=60)
    return ca_cert, cert, key


def test_https_location_verified_against_authorities_named_by_the_environment(server, tmp_path):
    if not shutil.which("openssl"):
        pytest.skip("openssl is not installed")
    ca_cert, cert, key = make_authority_and_certificate(tmp_path, "127.0.8.42")
    directory = tmp_path / "authorities"
    directory.mkdir()
    shutil.copy(ca_cert, directory / "test-authority.pem")
    subprocess.run(["openssl", "rehash", str(directory)], check=True, capture_output=True, timeout=60)

    server("127.0.8.42", redirect_to("https://127.0.8.42/secure"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.8.42", 443))
    listener.listen(4)
    listener.settimeout(0.2)
    stop = threading.Event()
    answered = []

    def serve_tls():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            conn.settimeout(5)
            try:
                with context.wrap_socket(conn, server_side=True) as tls:
                    request = b""
                    while b"\r\n\r\n" not in request:
                        data = tls.recv(4096)
                        if not data:
                            break
                        request += data
                    answered.append(request.split(b"\r\n")[0])
                    tls.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
            except OSError:
                pass  # a client that refused the certificate

    t = threading.Thread(target=serve_tls, daemon=True)
    t.start()
    base = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    cases = [
        # environment, verified
        ({}, False),
        ({"SSL_CERT_FILE": str(ca_cert)}, True),
        ({"SSL_CERT_DIR": str(directory)}, True),
        ({"SSL_CERT_DIR": f"{tmp_path}/none:{directory}"}, True),
        # a directory without the authority leaves only the system's file, which lacks it
        ({"SSL_CERT_DIR": str(tmp_path / "none")}, False),
    ]
    try:
        for extra, verified in cases:
            answered.clear()
            out, _ = probe("127.0.8.42", "timeout=5", "method=HEAD", "uri=/", env={**base, **extra})
            if verified:
                assert out == ["ok"], extra
                assert answered == [b"HEAD /secure HTTP/1.1"]
            else:
                assert len(out) == 1 and out[0].startswith('Head "https://127.0.8.42/secure": '), extra
                assert "certificate" in out[0], out
                assert answered == []
    finally:
        stop.set()
        t.join(timeout=10)
        listener.close()
