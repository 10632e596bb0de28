"""The command line, start-up, fatal lines and the stop sequence, seen from outside."""
import fcntl
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import HEADER, binary, closed_port, exit_when_log_reader_goes_away, write_config

USAGE = ("Usage of {0}:\n  -f string\n    \tYAML configuration file "
         "(default \"/usr/local/etc/tablewarden.yaml\")\n")


def run(args, timeout=10, **kwargs):
    return subprocess.run([binary()] + args, capture_output=True, timeout=timeout, **kwargs)


def records(stderr):
    return stderr.decode().splitlines(keepends=True)


@pytest.mark.parametrize("args,status,first", [
    (["-h"], 0, None),
    (["--help=1"], 0, None),
    (["-F", "x"], 2, "flag provided but not defined: -F\n"),
    (["-f"], 2, "flag needs an argument: -f\n"),
    (["---f=x"], 2, "bad flag syntax: ---f=x\n"),
])
def test_command_line_messages_follow_the_starting_record(args, status, first):
    r = run(args)
    assert r.returncode == status
    assert r.stdout == b""
    lines = records(r.stderr)
    assert re.fullmatch(HEADER + "Starting\n", lines[0])
    rest = "".join(lines[1:])
    assert rest == (first or "") + USAGE.format(binary())


def test_missing_file_and_directory_are_open_errors(tmp_path):
    missing = tmp_path / "nope.yaml"
    r = run(["-f", str(missing)])
    assert r.returncode == 1
    lines = records(r.stderr)
    assert len(lines) == 2
    assert re.fullmatch(HEADER + re.escape(f"Configuration open error #open {missing}: no such file or directory \n"),
                        lines[1])
    r = run(["-f", "."], cwd=tmp_path)
    assert r.returncode == 1
    assert records(r.stderr)[1][20:] == "Configuration open error #read .: is a directory \n"


def test_empty_configuration_starts_nothing_and_stops_cleanly(tmp_path, service_runner):
    conf = write_config(tmp_path, "# nothing here\n")
    s = service_runner(conf)
    s.wait_for("^Starting$")
    time.sleep(0.5)  # give the service time to take over SIGINT
    # A second SIGINT during the stop is absorbed: it never ends the process.
    s.proc.send_signal(signal.SIGINT)
    s.proc.send_signal(signal.SIGINT)
    assert s.wait() == 0
    assert s.messages() == ["Starting", "Received signal interrupt", "main closing stopChannel"]


def test_documented_example_records(tmp_path, service_runner, netns, pfctl):
    # Documentation addresses: the run stays inside a namespace with only loopback up.
    conf = write_config(tmp_path, """\
web:
  group: web
  tables: [web_pool]
  hosts: [192.0.2.10, 192.0.2.11]
  check:
    type: http
mail:
  tables: [mx_pool, mx_ok]
  hosts: [198.51.100.7]
  check: {type: tcp, port: 25}
""")
    s = service_runner(conf, prefix=netns, env=pfctl.env())
    s.wait_for("^Checking group", count=2)
    s.interrupt()
    msgs = s.messages()
    assert msgs[0] == "Starting"
    validation = msgs[1:5]
    assert sorted(validation[i] for i in (0, 2)) == ["Validating configuration mail", "Validating configuration web"]
    want_hosts = {"web": "Hosts [192.0.2.10 192.0.2.11]", "mail": "Hosts [198.51.100.7]"}
    for i in (0, 2):
        assert validation[i + 1] == want_hosts[validation[i].split()[-1]]
    assert sorted(msgs[5:7]) == [
        "Checking group mail { [mx_pool mx_ok] [198.51.100.7] {tcp  25   2 5}}",
        "Checking group web {web [web_pool] [192.0.2.10 192.0.2.11] {http  80 / HEAD 2 5}}",
    ]


def test_one_bad_group_among_good_ones_stops_before_anything_starts(tmp_path, pfctl):
    conf = write_config(tmp_path, """\
a: {tables: [t], hosts: [127.0.0.1], check: {type: tcp, port: 1}}
b: {tables: [t], hosts: [127.0.0.1, server1], check: {type: tcp, port: 1}}
c: {tables: [t], hosts: [127.0.0.1], check: {type: smtp}}
""")
    r = run(["-f", str(conf)], env=pfctl.env())
    assert r.returncode == 1
    msgs = [l[20:] for l in records(r.stderr)]
    assert msgs[-1] == "Configuration error #Host server1 is not an IP in group b\n"
    assert not any(m.startswith("Checking group") for m in msgs)
    assert pfctl.commands() == []


@pytest.mark.parametrize("inherited", [
    lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN),
    lambda: signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGPIPE]),
], ids=["ignored", "blocked"])
def test_standard_error_without_reader_ends_the_process_by_sigpipe(tmp_path, pfctl, inherited):
    conf = write_config(tmp_path, f"g: {{tables: [t], hosts: [127.0.0.1], check: {{type: tcp, port: {closed_port()}, interval: 1}}}}\n")
    # Whatever SIGPIPE's inherited action or mask, the service must meet the default action.
    rc = exit_when_log_reader_goes_away(conf, pfctl.env(), restore_signals=False, preexec_fn=inherited)
    assert rc == -signal.SIGPIPE


def test_inherited_blocked_sigint_still_stops(tmp_path, service_runner, pfctl):
    conf = write_config(tmp_path, f"g: {{tables: [t], hosts: [127.0.0.1], check: {{type: tcp, port: {closed_port()}, interval: 1}}}}\n")
    s = service_runner(conf, env=pfctl.env(),
                       preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT]))
    s.wait_for("^Status for  127.0.0.1 is 1 in group g$")
    assert s.interrupt(timeout=10) == 0
    assert "main closing stopChannel" in s.messages()


def _inherit(signum, how):
    def prepare():
        if how == "blocked":
            signal.pthread_sigmask(signal.SIG_BLOCK, [signum])
        else:
            signal.signal(signum, signal.SIG_IGN)
    return prepare


@pytest.mark.parametrize("signum,how", [
    (signal.SIGTERM, "blocked"),
    (signal.SIGTERM, "ignored"),
    (signal.SIGHUP, "blocked"),
], ids=["sigterm-blocked", "sigterm-ignored", "sighup-blocked"])
def test_sigterm_and_sighup_end_at_once_whatever_was_inherited(tmp_path, service_runner, pfctl, signum, how):
    conf = write_config(tmp_path, f"g: {{tables: [t], hosts: [127.0.0.1], check: {{type: tcp, port: {closed_port()}, interval: 1}}}}\n")
    s = service_runner(conf, env=pfctl.env(), restore_signals=False, preexec_fn=_inherit(signum, how))
    s.wait_for("^Status for  127.0.0.1 is 1 in group g$")
    s.proc.send_signal(signum)
    assert s.wait(timeout=10) == -signum
    assert "main closing stopChannel" not in s.messages()


def test_inherited_ignored_sighup_stays_ignored(tmp_path, service_runner, pfctl):
    """What nohup asks for: the service goes on after SIGHUP."""
    conf = write_config(tmp_path, f"g: {{tables: [t], hosts: [127.0.0.1], check: {{type: tcp, port: {closed_port()}, interval: 1}}}}\n")
    s = service_runner(conf, env=pfctl.env(), restore_signals=False, preexec_fn=_inherit(signal.SIGHUP, "ignored"))
    s.wait_for("^Status for  127.0.0.1 is 1 in group g$")
    s.proc.send_signal(signal.SIGHUP)
    s.wait_for("^Status for  127.0.0.1 is 1 in group g$", count=3)
    assert s.interrupt(timeout=10) == 0


def test_non_blocking_standard_error_loses_no_record(tmp_path, pfctl):
    """A parent that made the shared pipe non-blocking, and a reader that falls behind: every
    status line still arrives whole, one for each command run."""
    hosts = ", ".join(f"127.0.3.{i}" for i in range(1, 41))
    conf = write_config(tmp_path, f"g: {{tables: [t], hosts: [{hosts}], check: {{type: tcp, port: {closed_port()}, interval: 1}}}}\n")
    r_fd, w_fd = os.pipe()
    fcntl.fcntl(w_fd, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(w_fd, False)
    proc = subprocess.Popen([binary(), "-f", str(conf)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=w_fd, env=pfctl.env())
    os.close(w_fd)
    try:
        time.sleep(3)  # the reader falls behind: the pipe fills many times over
        proc.send_signal(signal.SIGINT)
        out = b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            chunk = os.read(r_fd, 65536)
            if not chunk:
                break
            out += chunk
        assert proc.wait(timeout=10) == 0
    finally:
        os.close(r_fd)
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=5)
    lines = out.decode().splitlines()
    assert all(re.match(HEADER, l) for l in lines), lines
    statuses = [l for l in lines if "Status for" in l]
    assert len(statuses) >= 10
    assert len(statuses) == len(pfctl.commands())


@pytest.mark.parametrize("closing", ["<&- 2>&-", ">&- 2>&-"])
def test_closed_standard_descriptors_do_not_stop_the_service(tmp_path, pfctl, closing):
    """A closed standard descriptor must not be taken by the signal pipe, where the first log
    record would read as SIGINT; with no log to read, pfctl shows that the work goes on."""
    conf = write_config(tmp_path, f"g: {{tables: [t], hosts: [127.0.0.1], check: {{type: tcp, port: {closed_port()}, interval: 1}}}}\n")
    # exec keeps the PID the service's; the shell only closes the descriptors first.
    proc = subprocess.Popen(["sh", "-c", f'exec "$0" -f "$1" {closing}', binary(), str(conf)], env=pfctl.env())
    try:
        deadline = time.monotonic() + 15
        while len(pfctl.commands()) < 2 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        assert proc.poll() is None, f"ended by itself with status {proc.returncode}"
        assert pfctl.commands()[:2] == ["-t t -T del 127.0.0.1"] * 2
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=5)
