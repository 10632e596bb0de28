"""Shared helpers for the end-to-end tests: the service binary, a stand-in pfctl and
small loopback servers. Every wait is bounded and every process is ended by its PID."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

HEADER = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def binary():
    path = os.environ.get("TABLEWARDEN_BIN")
    if not path:
        pytest.skip("TABLEWARDEN_BIN is not set")
    return path


def strip_header(line):
    """The message part of a record line (without date and time)."""
    assert re.match(HEADER, line), f"no record header: {line!r}"
    return line[20:]


class Service:
    """One run of the service with its standard error collected line by line."""

    def __init__(self, config_path, env=None, args=None, cwd=None, prefix=(), **popen):
        cmd = [binary(), "-f", str(config_path)] if args is None else [binary()] + args
        # The prefix (ip netns exec NAME) execs the binary, so the PID stays the service's.
        self.proc = subprocess.Popen(list(prefix) + cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd, **popen)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def messages(self):
        with self._cond:
            return [strip_header(l) if re.match(HEADER, l) else l for l in self.lines]

    def wait_for(self, pattern, timeout=10, count=1):
        """Waits until `count` message parts match the regex; returns the matches."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in (strip_header(l) if re.match(HEADER, l) else l for l in self.lines)
                         if rx.search(m)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {pattern!r} x{count}; log:\n" +
                                         "\n".join(self.lines[-60:]))
                self._cond.wait(min(left, 0.2))

    def interrupt(self, timeout=15):
        """Sends SIGINT and waits for the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def wait(self, timeout=15):
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("service did not end in time; log:\n" + "\n".join(self.lines[-60:]))
        self._reader.join(timeout=5)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)


@pytest.fixture
def service_runner():
    """Starts services and makes sure each one is ended, by PID, at the end of the test."""
    started = []

    def start(config_path, **kwargs):
        s = Service(config_path, **kwargs)
        started.append(s)
        return s

    yield start
    for s in started:
        s.kill()


PFCTL_RECORDER = """#!/bin/sh
echo "$*" >> "{log}"
exit {status}
"""


@pytest.fixture
def pfctl(tmp_path):
    """A stand-in pfctl that records its arguments, one command a line. Returns an object with
    .dir (put it on PATH), .log (the record file) and .commands() (the recorded lines)."""

    class Stub:
        dir = tmp_path / "bin"
        log = tmp_path / "pfctl.log"

        def commands(self):
            return self.log.read_text().splitlines() if self.log.exists() else []

        def env(self, **extra):
            env = dict(os.environ)
            env["PATH"] = f"{self.dir}:/usr/bin:/bin"
            env.update(extra)
            return env

    Stub.dir.mkdir()
    script = Stub.dir / "pfctl"
    script.write_text(PFCTL_RECORDER.format(log=Stub.log, status=0))
    script.chmod(0o755)
    return Stub()


class TcpListener:
    """A loopback listener that accepts and closes connections, counting them."""

    def __init__(self, host="127.0.0.1", port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.accepted_at = []  # time.monotonic() of every accept
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            self.accepted += 1
            self.accepted_at.append(time.monotonic())
            conn.close()

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        self.sock.close()


@pytest.fixture
def tcp_listener():
    made = []

    def make(host="127.0.0.1", port=0):
        l = TcpListener(host, port)
        made.append(l)
        return l

    yield make
    for l in made:
        l.close()


def closed_port(host="127.0.0.1"):
    """A port on which nothing listens (bound, then released)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def exit_when_log_reader_goes_away(conf, env, until=b"", **popen_args):
    """Runs the service with standard error on a pipe, reads until `until` has been seen (or any
    output when empty), closes the reading end and returns the exit status."""
    r_fd, w_fd = os.pipe()
    proc = subprocess.Popen([binary(), "-f", str(conf)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=w_fd, env=env, **popen_args)
    os.close(w_fd)
    try:
        seen = os.read(r_fd, 65536)
        deadline = time.monotonic() + 20
        while until not in seen and time.monotonic() < deadline:
            seen += os.read(r_fd, 65536)
        assert until in seen
        os.close(r_fd)
        return proc.wait(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=5)


def write_config(tmp_path, text, name="conf.yaml"):
    path = tmp_path / name
    path.write_text(text)
    return path


@pytest.fixture
def netns():
    """A network namespace of its own with only loopback up, for runs that name documentation
    addresses: nothing of theirs can reach the host's network. Yields the command prefix."""
    name = f"twtest{os.getpid()}_{threading.get_ident() % 100000}"
    try:
        subprocess.run(["ip", "netns", "add", name], check=True, capture_output=True, timeout=10)
    except (OSError, subprocess.SubprocessError) as e:
        pytest.skip(f"cannot create a network namespace here: {e}")
    try:
        subprocess.run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"], check=True,
                       capture_output=True, timeout=10)
        yield ["ip", "netns", "exec", name]
    finally:
        subprocess.run(["ip", "netns", "delete", name], capture_output=True, timeout=10)
