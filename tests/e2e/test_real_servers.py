"""The HTTP probe against real servers from Debian, each started here with a configuration of its
own and ended by its PID: nginx (HTTP/1.1 on port 80, HTTP/2 over TLS on port 443 with an
authority made by the test), Squid (forwarding, CONNECT, a proxy password) and Dante (SOCKS 5
with a system user's password).

Loopback addresses always go direct, whatever the proxy settings, so the proxied requests are
redirects to a host name: BACKEND, which only the test's hosts files know (Squid's hosts_file;
for Dante and for a probe that resolves the name itself, a mount namespace whose /etc/hosts is the
test's). Every probe that meets that name runs in such a namespace, and every resolv.conf of the
test names a loopback address where no name server listens, so a name the hosts files lack fails
here and is never asked of the machine's name servers."""
import os
import pathlib
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

NGINX = "127.0.11.1"     # ports 80 and 443
IDLE_CLOSE = "127.0.11.2"  # nginx again, closing a connection after one idle second
ONE_REQUEST = "127.0.11.5"  # nginx again, closing a connection after its first request
SQUID = "127.0.11.3"     # port 3128 open to loopback, 3129 with a password
DANTE = "127.0.11.4"     # port 1080
NO_DNS = "127.0.11.53"   # nothing listens there
BACKEND = "backend.tablewarden.test"
DEAD = "dead.tablewarden.test"  # 127.0.11.6 in the hosts files: nothing listens there
BIG = 300000             # more than one read, and more than HTTP/2's first window of 65535 bytes
PROXY_VARS = ("http_proxy", "https_proxy", "no_proxy", "all_proxy")


def probe(address, *args, env, prefix=(), timeout=60):
    """Runs probe_once and returns its output lines."""
    binary = os.environ.get("PROBE_ONCE_BIN")
    if not binary:
        pytest.skip("PROBE_ONCE_BIN is not set")
    done = subprocess.run(list(prefix) + [binary, "http", address, *args], capture_output=True, timeout=timeout,
                          env=env, stdin=subprocess.DEVNULL)
    return done.stdout.decode().splitlines()


def probe_env(**values):
    """The environment without any proxy or authority setting of the caller's, plus `values`."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in PROXY_VARS and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    env.update(values)
    return env


def need_root_and(*programs):
    if os.geteuid() != 0:
        pytest.skip("ports 80 and 443 need root")
    for program in programs:
        if not shutil.which(program):
            pytest.skip(f"{program} is not installed")


def wait_for_port(address, port, proc, log, timeout=15):
    """Waits until the server accepts on the port; skips with its log when it ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            text = log.read_text(errors="replace") if log.exists() else ""
            pytest.skip(f"{proc.args[0]} cannot start here (exit status {proc.returncode}): "
                        + " | ".join(text.strip().splitlines()[-4:]))
        try:
            socket.create_connection((address, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    end(proc)
    pytest.fail(f"{proc.args} did not listen on {address}:{port} within {timeout} s")


def end(proc, timeout=10):
    """Ends a server started in a session of its own: SIGTERM to its PID, SIGKILL after the
    limit, then SIGKILL to what is left of its process group (its helpers and children)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def start(cmd, log, **popen):
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log.open("ab"), stderr=subprocess.STDOUT,
                            start_new_session=True, **popen)


class Log:
    """A server's log file, read from a mark on."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def mark(self):
        self.offset = self.path.stat().st_size if self.path.exists() else 0

    def lines(self):
        if not self.path.exists():
            return []
        with self.path.open("rb") as f:
            f.seek(self.offset)
            return f.read().decode(errors="replace").splitlines()

    def wait_for(self, predicate, timeout=10):
        """The lines since the mark once `predicate(lines)` holds (a server writes its line when
        it is done with the request, which may be just after the client has gone)."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            if predicate(lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.1)


def mount_namespace(folder, knows_backend):
    """The command prefix that runs a program with hosts and resolv.conf files of the test's:
    the hosts file has BACKEND or not, and no name server answers."""
    hosts, resolv = folder / f"hosts-{knows_backend}", folder / "resolv.conf"
    hosts.write_text("127.0.0.1 localhost\n" + (f"{NGINX} {BACKEND}\n127.0.11.6 {DEAD}\n" if knows_backend else ""))
    resolv.write_text(f"nameserver {NO_DNS}\noptions timeout:1 attempts:1\n")
    prefix = ["unshare", "--mount", "sh", "-c",
              f"mount --bind {hosts} /etc/hosts && mount --bind {resolv} /etc/resolv.conf && exec \"$@\"", "sh"]
    made = subprocess.run(prefix + ["getent", "hosts", "localhost"], capture_output=True, text=True, timeout=30)
    if made.returncode != 0:
        pytest.skip(f"cannot make a mount namespace with a hosts file of its own here: {made.stderr.strip()}")
    return prefix


@pytest.fixture(scope="module")
def blind(tmp_path_factory):
    """The prefix for a probe that meets BACKEND and must not resolve it: it goes to the proxy."""
    return mount_namespace(tmp_path_factory.mktemp("blind"), knows_backend=False)


# --- nginx ---------------------------------------------------------------------------------

NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 128; }}
http {{
    client_body_temp_path {d}/temp/body;
    proxy_temp_path {d}/temp/proxy;
    fastcgi_temp_path {d}/temp/fastcgi;
    uwsgi_temp_path {d}/temp/uwsgi;
    scgi_temp_path {d}/temp/scgi;
    default_type application/octet-stream;
    log_format probe '$connection $server_protocol $request_method $uri $status $body_bytes_sent $remote_addr '
                     '$sent_http_transfer_encoding';
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    access_log {d}/access.log probe;
    root {d}/www;
    server {{
        listen {idle}:80;
        listen {idle}:443 ssl http2;
        keepalive_timeout 1s;
        location = /to-tls {{ return 302 https://{idle}/plain; }}
    }}
    server {{
        listen {one}:80;
        listen {one}:443 ssl http2;
        keepalive_requests 1;
        location = /moved {{ return 301 /found; }}
        location = /found {{ return 302 /plain; }}
        location = /to-tls {{ return 302 https://{one}/plain; }}
    }}
    server {{
        listen {address}:80;
        listen {address}:443 ssl http2;
        location = /moved {{ return 301 /found; }}
        location = /found {{ return 302 /plain; }}
        location = /to-tls {{ return 302 https://{address}/plain; }}
        location = /to-tls-big {{ return 302 https://{address}/big; }}
        location = /to-tls-gzip {{ return 302 https://{address}/gzip; }}
        # compressed as it is sent, so of a length known only at its end: chunked in HTTP/1.1
        location = /gzip {{ gzip on; gzip_types *; gzip_min_length 1; alias {d}/www/big; }}
        location = /to-backend {{ return 302 http://{backend}/plain; }}
        location = /to-backend-tls {{ return 302 https://{backend}/plain; }}
        location = /to-dead {{ return 302 http://{dead}/plain; }}
    }}
}}
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def make_authority(folder, name):
    """A private certificate authority: (certificate, key)."""
    cert, key = folder / f"{name}.pem", folder / f"{name}.key"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", f"/CN=tablewarden test {name}", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", str(key), "-out", str(cert))
    return cert, key


def make_server_certificate(folder, ca_cert, ca_key):
    """The server's certificate, for its addresses and for BACKEND, signed by the authority."""
    key, csr, cert, ext = (folder / n for n in ("server.key", "server.csr", "server.pem", "server.ext"))
    ext.write_text(f"subjectAltName=IP:{NGINX},IP:{IDLE_CLOSE},IP:{ONE_REQUEST},DNS:{BACKEND}\n"
                   "basicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", f"/CN={NGINX}", "-keyout", str(key), "-out", str(csr))
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key), "-CAcreateserial",
            "-days", "2", "-extfile", str(ext), "-out", str(cert))


class Nginx:
    def __init__(self, folder):
        self.authority = folder / "authority.pem"
        self.other_authority = folder / "other.pem"
        self.access = Log(folder / "access.log")

    def entries(self, lines):
        """Access log lines as (connection, protocol, method, uri, status, bytes, client,
        transfer coding)."""
        return [tuple(line.split()) for line in lines]


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    need_root_and("nginx", "openssl")
    d = tmp_path_factory.mktemp("nginx")
    for sub in ("www", "temp"):
        (d / sub).mkdir()
    (d / "www" / "plain").write_text("plain\n")
    (d / "www" / "big").write_bytes(os.urandom(BIG))  # compressed, still longer than BIG
    ca_cert, ca_key = make_authority(d, "authority")
    make_authority(d, "other")
    make_server_certificate(d, ca_cert, ca_key)
    conf = d / "nginx.conf"
    conf.write_text(NGINX_CONF.format(d=d, address=NGINX, idle=IDLE_CLOSE, one=ONE_REQUEST, backend=BACKEND,
                                      dead=DEAD))
    # -e: the error log before the configuration is read; -p: no path of the system's.
    proc = start(["nginx", "-p", str(d), "-e", str(d / "error.log"), "-c", str(conf)], d / "stderr.log")
    try:
        wait_for_port(NGINX, 80, proc, d / "stderr.log")
        wait_for_port(NGINX, 443, proc, d / "stderr.log")
        for address in (IDLE_CLOSE, ONE_REQUEST):
            wait_for_port(address, 80, proc, d / "stderr.log")
        yield Nginx(d)
    finally:
        end(proc)


def ok_entries(entries):
    return [(method, uri, status) for _, _, method, uri, status, *_ in entries]


NGINX_CASES = [
    # method, uri, what nginx logs for one probe (method, uri, status)
    ("HEAD", "/plain", [("HEAD", "/plain", "200")]),
    ("GET", "/missing", [("GET", "/missing", "404")]),
    ("GET", "/moved", [("GET", "/moved", "301"), ("GET", "/found", "302"), ("GET", "/plain", "200")]),
    ("GET", "/big", [("GET", "/big", "200")]),
    ("GET", "/gzip", [("GET", "/gzip", "200")]),
]


@pytest.mark.parametrize("method,uri,requests", NGINX_CASES)
def test_http1_probes_share_one_connection(nginx, method, uri, requests):
    """Two probes: any status is a success, redirects are followed on the same connection, and
    the response (its body read to the end, however long) leaves the connection fit for the
    second probe: nginx sees every request on one connection."""
    nginx.access.mark()
    out = probe(NGINX, "timeout=5", f"method={method}", f"uri={uri}", "count=2", "pause_ms=300", env=probe_env())
    assert out == ["ok", "ok"]
    entries = nginx.entries(nginx.access.wait_for(lambda lines: len(lines) >= 2 * len(requests)))
    assert ok_entries(entries) == requests * 2
    assert {e[1] for e in entries} == {"HTTP/1.1"}
    assert len({e[0] for e in entries}) == 1, entries
    if uri == "/big":
        assert [e[5] for e in entries] == [str(BIG)] * 2
    if uri == "/gzip":
        assert all(int(e[5]) > BIG and e[7] == "chunked" for e in entries), entries


HTTP2_CASES = [
    # method, uri, what nginx logs over TLS for one probe (method, uri, status, body bytes)
    ("GET", "/to-tls", ("GET", "/plain", "200", "6")),
    ("HEAD", "/to-tls", ("HEAD", "/plain", "200", "0")),
    # the body is longer than the stream's first window: the client must open it further
    ("GET", "/to-tls-big", ("GET", "/big", "200", str(BIG))),
    ("GET", "/to-tls-gzip", ("GET", "/gzip", "200", None)),
]


@pytest.mark.parametrize("method,uri,served", HTTP2_CASES)
def test_https_redirect_is_served_over_http2(nginx, method, uri, served):
    """An http probe redirected to https: the certificate is verified against SSL_CERT_FILE,
    nginx speaks HTTP/2, and the second probe uses both kept connections again."""
    nginx.access.mark()
    out = probe(NGINX, "timeout=5", f"method={method}", f"uri={uri}", "count=2", "pause_ms=300",
                env=probe_env(SSL_CERT_FILE=str(nginx.authority)))
    assert out == ["ok", "ok"]
    entries = nginx.entries(nginx.access.wait_for(lambda lines: len(lines) >= 4))
    plain = [e for e in entries if e[1] == "HTTP/1.1"]
    secure = [e for e in entries if e[1] != "HTTP/1.1"]
    assert [e[2:5] for e in plain] == [(method, uri, "302")] * 2
    assert [e[1] for e in secure] == ["HTTP/2.0"] * 2
    assert [e[2:5] for e in secure] == [served[:3]] * 2
    assert all(e[5] == served[3] if served[3] else int(e[5]) > BIG for e in secure), secure
    assert len({e[0] for e in plain}) == 1 and len({e[0] for e in secure}) == 1, entries


CLOSING_CASES = [
    # address, uri, pause between the probes, the distinct connections nginx sees (HTTP/1.1, HTTP/2)
    # an idle connection that nginx has closed (HTTP/2: after its GOAWAY) is not used again
    (IDLE_CLOSE, "/plain", 1600, (2, 0)),
    (IDLE_CLOSE, "/to-tls", 1600, (2, 2)),
    # "Connection: close" on every response, and GOAWAY after every HTTP/2 stream
    (ONE_REQUEST, "/moved", 300, (6, 0)),
    (ONE_REQUEST, "/to-tls", 300, (2, 2)),
]


@pytest.mark.parametrize("address,uri,pause,connections", CLOSING_CASES)
def test_connections_that_nginx_closes_are_not_used_again(nginx, address, uri, pause, connections):
    nginx.access.mark()
    out = probe(address, "timeout=5", "method=GET", f"uri={uri}", "count=2", f"pause_ms={pause}",
                env=probe_env(SSL_CERT_FILE=str(nginx.authority)))
    assert out == ["ok", "ok"]
    requests = {"/plain": 1, "/to-tls": 2, "/moved": 3}[uri] * 2
    entries = nginx.entries(nginx.access.wait_for(lambda lines: len(lines) >= requests))
    assert len(entries) == requests and {e[4] for e in entries} <= {"200", "301", "302"}, entries
    seen = tuple(len({e[0] for e in entries if e[1] == protocol}) for protocol in ("HTTP/1.1", "HTTP/2.0"))
    assert seen == connections, entries


@pytest.mark.parametrize("store", ["other", "system"], ids=["another authority", "the system's authorities"])
def test_https_redirect_fails_against_another_authority(nginx, store):
    nginx.access.mark()
    env = probe_env(SSL_CERT_FILE=str(nginx.other_authority)) if store == "other" else probe_env()
    out = probe(NGINX, "timeout=5", "method=GET", "uri=/to-tls", env=env)
    assert len(out) == 1 and out[0].startswith(f'Get "https://{NGINX}/plain": ') and "certificate" in out[0], out
    entries = nginx.entries(nginx.access.wait_for(lambda lines: len(lines) >= 1))
    assert ok_entries(entries) == [("GET", "/to-tls", "302")]


# --- Squid ---------------------------------------------------------------------------------

SQUID_HELPER = "/usr/lib/squid/basic_ncsa_auth"

# Port 3129 asks for a password, checked by Squid's helper against an htpasswd file.
SQUID_PASSWORD_CONF = f"""\
http_port {{address}}:3129 name=password
auth_param basic program {SQUID_HELPER} {{w}}/htpasswd
auth_param basic realm tablewarden-test
acl password_port myportname password
acl authenticated proxy_auth REQUIRED
http_access deny password_port !authenticated
"""

SQUID_CONF = """\
http_port {address}:3128
visible_hostname tablewarden-test
cache_effective_user {user}
acl loopback src 127.0.0.0/8
{password_part}http_access allow loopback
http_access deny all
cache deny all
cache_mem 0 MB
logformat probe %>p %Ss/%>Hs %rm %ru %un
access_log stdio:{w}/access.log probe
cache_log {w}/cache.log
cache_store_log none
pid_filename {w}/squid.pid
coredump_dir {w}
hosts_file {w}/hosts
dns_nameservers {no_dns}
tcp_outgoing_address {address}
shutdown_lifetime 0 seconds
# no ICMP measurements: nothing but loopback traffic
pinger_enable off
"""


class Squid:
    def __init__(self, folder, password):
        self.access = Log(folder / "access.log")
        self.password = password


@pytest.fixture(scope="module")
def squid(nginx, tmp_path_factory):
    need_root_and("squid", "openssl")
    has_helper = os.access(SQUID_HELPER, os.X_OK)
    try:
        user = pwd.getpwnam("proxy")
    except KeyError:
        pytest.skip("Squid's user proxy does not exist")
    d = tmp_path_factory.mktemp("squid")
    # Squid refuses to keep root, and its user must reach what it writes and its helper reads:
    # pytest's folders are root's alone, so that is a folder of Squid's own, removed at the end.
    w = tempfile.mkdtemp(prefix="tablewarden-squid-")
    work = pathlib.Path(w)
    service = f"tw{os.getpid()}"  # names its shared memory segments apart from any other Squid's
    proc = None
    try:
        (work / "hosts").write_text(f"{NGINX} {BACKEND}\n127.0.11.6 {DEAD}\n")
        password = secrets.token_hex(8)
        hashed = subprocess.run(["openssl", "passwd", "-apr1", password], check=True, capture_output=True,
                                text=True, timeout=30).stdout.strip()
        (work / "htpasswd").write_text(f"alice:{hashed}\n")
        for path in [work, *work.iterdir()]:
            os.chown(path, user.pw_uid, user.pw_gid)
        conf = d / "squid.conf"
        password_part = SQUID_PASSWORD_CONF.format(address=SQUID, w=w) if has_helper else ""
        conf.write_text(SQUID_CONF.format(address=SQUID, user=user.pw_name, w=w, no_dns=NO_DNS,
                                          password_part=password_part))
        proc = start(["squid", "-N", "-n", service, "-f", str(conf)], d / "stderr.log")
        wait_for_port(SQUID, 3128, proc, work / "cache.log")
        if has_helper:
            wait_for_port(SQUID, 3129, proc, work / "cache.log")
        s = Squid(work, password)
        s.has_helper = has_helper
        yield s
    finally:
        if proc is not None:
            end(proc)
            if (work / "cache.log").exists():
                shutil.copy(work / "cache.log", d / "cache.log")
        shutil.rmtree(w, ignore_errors=True)
        for name in os.listdir("/dev/shm"):
            if name.startswith(service + "-"):
                os.unlink(os.path.join("/dev/shm", name))


SQUID_CASES = [
    # proxy variable, method, uri, what Squid logs for the two probes, what nginx logs (protocol, method, uri)
    ("HTTP_PROXY", "GET", "/to-backend", [f"TCP_MISS/200 GET http://{BACKEND}/plain -"] * 2,
     ("HTTP/1.1", "GET", "/plain")),
    ("HTTP_PROXY", "HEAD", "/to-backend", [f"TCP_MISS/200 HEAD http://{BACKEND}/plain -"] * 2,
     ("HTTP/1.1", "HEAD", "/plain")),
    # https through a tunnel: CONNECT, then TLS and HTTP/2 with nginx itself; the second probe
    # goes through the same tunnel, which Squid logs once, when it closes
    ("HTTPS_PROXY", "GET", "/to-backend-tls", [f"TCP_TUNNEL/200 CONNECT {BACKEND}:443 -"],
     ("HTTP/2.0", "GET", "/plain")),
    # Squid's 503 for a server that refuses it is the proxy's answer, and so a success
    ("HTTP_PROXY", "GET", "/to-dead", [f"TCP_MISS/503 GET http://{DEAD}/plain -"] * 2, None),
]


def squid_entries(lines):
    """Squid's log lines as (client port, the rest of the line)."""
    return [tuple(line.split(" ", 1)) for line in lines]


@pytest.mark.parametrize("variable,method,uri,logged,served", SQUID_CASES)
def test_squid_forwards_and_tunnels_on_a_kept_connection(nginx, squid, blind, variable, method, uri, logged, served):
    squid.access.mark()
    nginx.access.mark()
    env = probe_env(**{variable: f"http://{SQUID}:3128", "SSL_CERT_FILE": str(nginx.authority)})
    out = probe(NGINX, "timeout=5", f"method={method}", f"uri={uri}", "count=2", "pause_ms=300", env=env,
                prefix=blind)
    assert out == ["ok", "ok"]
    # The first request goes direct (a loopback address); the redirected one comes from Squid.
    direct = ("HTTP/1.1", method, uri, "127.0.0.1")
    expected = [direct, served + (SQUID,)] * 2 if served else [direct] * 2
    entries = nginx.entries(nginx.access.wait_for(lambda lines: len(lines) >= len(expected)))
    assert [e[1:4] + e[6:7] for e in entries] == expected
    seen = squid_entries(squid.access.wait_for(lambda lines: len(lines) >= len(logged)))
    assert [rest for _, rest in seen] == logged
    # Both probes came on one connection to the proxy.
    assert len({port for port, _ in seen}) == 1, seen


SQUID_PASSWORD_CASES = [
    # proxy variable, right password, the probe's line, what Squid logs, the paths nginx serves
    ("HTTP_PROXY", True, "ok", f"TCP_MISS/200 GET http://{BACKEND}/plain alice", ["/to-backend", "/plain"]),
    # a 407 is an answer of the proxy, and so a success of the probe; nothing reaches nginx
    ("HTTP_PROXY", False, "ok", f"TCP_DENIED/407 GET http://{BACKEND}/plain alice", ["/to-backend"]),
    ("HTTPS_PROXY", True, "ok", f"TCP_TUNNEL/200 CONNECT {BACKEND}:443 alice", ["/to-backend-tls", "/plain"]),
    # a tunnel refused is no answer of the server's
    ("HTTPS_PROXY", False, f'Get "https://{BACKEND}/plain": CONNECT tunnel failed, response 407',
     f"TCP_DENIED/407 CONNECT {BACKEND}:443 alice", ["/to-backend-tls"]),
]


@pytest.mark.parametrize("variable,right,line,logged,paths", SQUID_PASSWORD_CASES)
def test_squid_with_a_password(nginx, squid, blind, variable, right, line, logged, paths):
    if not squid.has_helper:
        pytest.skip("Squid's basic_ncsa_auth helper is not installed")
    squid.access.mark()
    nginx.access.mark()
    password = squid.password if right else "wrong" + squid.password
    uri = paths[0]
    out = probe(NGINX, "timeout=5", "method=GET", f"uri={uri}",
                env=probe_env(**{variable: f"http://alice:{password}@{SQUID}:3129",
                                 "SSL_CERT_FILE": str(nginx.authority)}), prefix=blind)
    assert out == [line]
    assert password not in out[0]
    seen = squid_entries(squid.access.wait_for(lambda lines: len(lines) >= 1))
    assert [rest for _, rest in seen] == [logged]
    # A bounded look for a request that should not come.
    entries = nginx.entries(nginx.access.wait_for(lambda lines: len(lines) > len(paths), timeout=1))
    assert [e[3] for e in entries] == paths


# --- Dante ---------------------------------------------------------------------------------

DANTE_CONF = """\
logoutput: {d}/danted.log
internal: {address} port = 1080
external: lo
socksmethod: username
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{
    from: 127.0.0.0/8 to: 0.0.0.0/0
    log: error connect disconnect
}}
socks pass {{
    from: 127.0.0.0/8 to: 0.0.0.0/0
    command: connect
    log: error connect disconnect
}}
"""


class Dante:
    def __init__(self, folder, user, password, namespace):
        self.log = Log(folder / "danted.log")
        self.user = user
        self.password = password
        self.namespace = namespace


@pytest.fixture(scope="module")
def dante(nginx, tmp_path_factory):
    need_root_and("danted", "useradd", "chpasswd", "userdel")
    d = tmp_path_factory.mktemp("dante")
    namespace = mount_namespace(d, knows_backend=True)
    # Dante's username method checks the system's password database: a user of the test's own.
    user, password = f"twsockstest{os.getpid()}", secrets.token_hex(8)
    made = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user],
                          capture_output=True, text=True, timeout=30)
    if made.returncode != 0:
        pytest.skip(f"cannot add a system user here: {made.stderr.strip()}")
    proc = None
    try:
        subprocess.run(["chpasswd"], input=f"{user}:{password}\n", check=True, capture_output=True, text=True,
                       timeout=30)
        conf = d / "danted.conf"
        conf.write_text(DANTE_CONF.format(d=d, address=DANTE))
        # In the namespace Dante resolves BACKEND itself, for socks5h.
        proc = start(namespace + ["danted", "-f", str(conf), "-N", "1", "-p", str(d / "danted.pid")],
                     d / "stderr.log")
        wait_for_port(DANTE, 1080, proc, d / "danted.log")
        yield Dante(d, user, password, namespace)
    finally:
        if proc is not None:
            end(proc)
        subprocess.run(["userdel", user], capture_output=True, timeout=30)


DANTE_CASES = [
    # proxy scheme and variable, uri, the probe resolves BACKEND itself, what nginx logs (protocol, uri)
    ("socks5h", "HTTP_PROXY", "/to-backend", False, ("HTTP/1.1", "/plain")),
    ("socks5", "HTTP_PROXY", "/to-backend", True, ("HTTP/1.1", "/plain")),
    ("socks5h", "HTTPS_PROXY", "/to-backend-tls", False, ("HTTP/2.0", "/plain")),
]


@pytest.mark.parametrize("scheme,variable,uri,resolves,served", DANTE_CASES)
def test_socks5_with_a_password(nginx, dante, blind, scheme, variable, uri, resolves, served):
    """socks5h hands the name to Dante (the probe could not resolve it: its hosts file does not
    have it); socks5 resolves it first and hands Dante the address."""
    dante.log.mark()
    nginx.access.mark()
    env = probe_env(**{variable: f"{scheme}://{dante.user}:{dante.password}@{DANTE}:1080",
                       "SSL_CERT_FILE": str(nginx.authority)})
    out = probe(NGINX, "timeout=5", "method=GET", f"uri={uri}", "count=2", "pause_ms=300", env=env,
                prefix=dante.namespace if resolves else blind)
    assert out == ["ok", "ok"]
    entries = nginx.entries(nginx.access.wait_for(lambda lines: len(lines) >= 4))
    assert [(e[1], e[3]) for e in entries] == [("HTTP/1.1", uri), served] * 2
    # Dante connected once, for the user, to nginx; the second probe used that connection again.
    port = "443" if variable == "HTTPS_PROXY" else "80"
    connected = re.compile(rf"tcp/connect \[: username%{dante.user}@.* -> .* {re.escape(NGINX)}\.{port}$")
    lines = dante.log.wait_for(lambda lines: any("tcp/connect ]" in l for l in lines))
    assert len([l for l in lines if "tcp/connect [" in l]) == 1, lines
    assert [l for l in lines if connected.search(l)], lines


SOCKS_FAILURE_CASES = [
    # password right, uri, the cause in the probe's line, what Dante logs
    (False, "/to-backend", "socks5 proxy: authentication failed", "password authentication failed for user"),
    (True, "/to-dead", "socks5 proxy: connection refused", "remote peer error (Connection refused)"),
]


@pytest.mark.parametrize("right,uri,cause,logged", SOCKS_FAILURE_CASES,
                         ids=["wrong password", "server refuses the proxy"])
def test_socks5_failures(nginx, dante, blind, right, uri, cause, logged):
    dante.log.mark()
    nginx.access.mark()
    password = dante.password if right else "wrong" + dante.password
    env = probe_env(HTTP_PROXY=f"socks5h://{dante.user}:{password}@{DANTE}:1080")
    out = probe(NGINX, "timeout=5", "method=GET", f"uri={uri}", env=env, prefix=blind)
    target = BACKEND if uri == "/to-backend" else DEAD
    assert len(out) == 1 and out[0].startswith(f'Get "http://{target}/plain": ') and out[0].endswith(cause), out
    assert password not in out[0]
    lines = dante.log.wait_for(lambda lines: any(logged in l for l in lines))
    assert [l for l in lines if logged in l and dante.user in l], lines
    entries = nginx.entries(nginx.access.wait_for(lambda lines: len(lines) >= 1))
    assert [e[3] for e in entries] == [uri]
