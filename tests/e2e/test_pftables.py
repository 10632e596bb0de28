"""The table updater seen from outside: which pfctl runs, with what, and what is logged."""
import json
import os
import signal
import time

import pytest

from conftest import closed_port, write_config

HOST = "127.0.0.1"
FAILURE = "Unable to run command # "

# Records which stand-in ran and every argument in brackets, so that empty ones show.
RECORDER = """#!/bin/sh
{{ printf '%s' "{tag}"; for a in "$@"; do printf ' [%s]' "$a"; done; echo; }} >> "{calls}"
{tail}
"""


def stand_in(directory, calls, tag="pfctl", tail="exit 0", mode=0o755):
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "pfctl"
    path.write_text(RECORDER.format(tag=tag, calls=calls, tail=tail))
    path.chmod(mode)
    return path


def recorded(calls):
    return calls.read_text().splitlines() if calls.exists() else []


def service_env(search_path):
    """The test's environment with PATH replaced, or removed for None."""
    env = {k: v for k, v in os.environ.items() if k != "PATH"}
    if search_path is not None:
        env["PATH"] = search_path
    return env


def group_config(tmp_path, port, tables="[t1, t2]"):
    return write_config(tmp_path, f"""\
g:
  tables: {tables}
  hosts: [{HOST}]
  check: {{type: tcp, port: {port}, interval: 1, timeout: 1}}
""")


def run_two_statuses(service_runner, conf, status, **kwargs):
    """Runs the service until the commands of its first status have surely ended (the second
    status line comes after them), then stops it; returns the message parts."""
    s = service_runner(conf, **kwargs)
    s.wait_for(rf"^Status for  {HOST} is {status} in group g$", count=2)
    assert s.interrupt() == 0
    return s.messages()


def failures(messages):
    return [m for m in messages if m.startswith(FAILURE)]


@pytest.mark.parametrize("listening, status, op", [(True, 0, "add"), (False, 1, "del")])
def test_status_adds_or_deletes_in_every_table_in_order(tmp_path, service_runner, tcp_listener,
                                                         listening, status, op):
    calls = tmp_path / "calls"
    stand_in(tmp_path / "bin", calls)
    port = tcp_listener(HOST).port if listening else closed_port()
    messages = run_two_statuses(service_runner, group_config(tmp_path, port), status,
                                env=service_env(f"{tmp_path}/bin"))
    assert recorded(calls)[:4] == [f"pfctl [-t] [t1] [-T] [{op}] [{HOST}]",
                                   f"pfctl [-t] [t2] [-T] [{op}] [{HOST}]"] * 2
    assert failures(messages) == []


def test_failing_first_table_logs_one_line_and_the_second_still_runs(tmp_path, service_runner, tcp_listener):
    calls = tmp_path / "calls"
    # Fails for the empty table name only, which must arrive as an argument of its own.
    stand_in(tmp_path / "bin", calls, tail='[ -n "$2" ] || exit 1')
    messages = run_two_statuses(service_runner, group_config(tmp_path, tcp_listener(HOST).port, '["", t2]'), 0,
                                env=service_env(f"{tmp_path}//bin/./:/usr/bin:/bin"))
    assert recorded(calls)[:4] == [f"pfctl [-t] [] [-T] [add] [{HOST}]",
                                   f"pfctl [-t] [t2] [-T] [add] [{HOST}]"] * 2
    # The path as found, in its cleaned form; two blanks where the empty name stands.
    failed = failures(messages)
    assert failed and set(failed) == {f"{FAILURE}{tmp_path}/bin/pfctl -t  -T add {HOST}"}
    statuses = [m for m in messages if m.startswith("Status for ")]
    assert len(failed) in (len(statuses), len(statuses) - 1)


# "@" stands for the test's directory; the service runs in @/cwd, which holds a pfctl as well.
PATH_CASES = [
    ("absolute entry before the current directory", "@/dir1:.", "dir1"),
    ("absolute entry before an empty one", "@/dir1:", "dir1"),
    ("current directory first", ".:@/dir1", None),
    ("empty entry first", ":@/dir1", None),
    ("empty entry in the middle", "@/empty::@/dir1", None),
    ("relative entry first", "cwd:@/dir1", None),
    ("no execute bit and a directory passed over", "@/noexec:@/dirpf:@/empty:@/dir1", "dir1"),
    ("nothing executable", "@/empty:@/noexec:@/dirpf", None),
    ("PATH empty", "", None),
    ("PATH unset", None, None),
]


@pytest.mark.parametrize("search_path, runs", [c[1:] for c in PATH_CASES], ids=[c[0] for c in PATH_CASES])
def test_program_search(tmp_path, service_runner, tcp_listener, search_path, runs):
    calls = tmp_path / "calls"
    stand_in(tmp_path / "dir1", calls, tag="dir1")
    stand_in(tmp_path / "cwd", calls, tag="cwd")
    stand_in(tmp_path / "noexec", calls, tag="noexec", mode=0o644)
    (tmp_path / "dirpf" / "pfctl").mkdir(parents=True)
    (tmp_path / "empty").mkdir()
    # A relative entry is resolved from the service's working directory.
    (tmp_path / "cwd" / "cwd").symlink_to(tmp_path / "cwd")
    env = service_env(None if search_path is None else search_path.replace("@", str(tmp_path)))

    messages = run_two_statuses(service_runner, group_config(tmp_path, tcp_listener(HOST).port, "[t1]"), 0,
                                env=env, cwd=tmp_path / "cwd")
    if runs:
        assert recorded(calls)[:2] == [f"{runs} [-t] [t1] [-T] [add] [{HOST}]"] * 2
        assert failures(messages) == []
    else:
        assert recorded(calls) == []
        failed = failures(messages)
        assert len(failed) >= 1 and set(failed) == {f"{FAILURE}pfctl -t t1 -T add {HOST}"}


FAILING = [
    ("exits with 1", RECORDER.format(tag="pfctl", calls="{calls}", tail="exit 1")),
    ("ended by a signal", RECORDER.format(tag="pfctl", calls="{calls}", tail="kill -TERM $$\nsleep 5")),
    ("cannot be started", "\x01\x02 no program format the system knows\n"),
]


@pytest.mark.parametrize("content", [c[1] for c in FAILING], ids=[c[0] for c in FAILING])
def test_failing_pfctl_is_logged_with_the_path_found(tmp_path, service_runner, content):
    calls = tmp_path / "calls"
    (tmp_path / "bin").mkdir()
    script = tmp_path / "bin" / "pfctl"
    script.write_text(content.replace("{calls}", str(calls)))
    script.chmod(0o755)
    messages = run_two_statuses(service_runner, group_config(tmp_path, closed_port(), "[t1]"), 1,
                                env=service_env(f"{tmp_path}/bin:/usr/bin:/bin"))
    failed = failures(messages)
    assert len(failed) >= 1 and set(failed) == {f"{FAILURE}{script} -t t1 -T del {HOST}"}


def test_pfctl_installed_while_running_is_used_from_the_next_command(tmp_path, service_runner, tcp_listener):
    calls = tmp_path / "calls"
    (tmp_path / "bin").mkdir()
    s = service_runner(group_config(tmp_path, tcp_listener(HOST).port, "[t1]"),
                       env=service_env(f"{tmp_path}/bin"))
    s.wait_for(rf"^{FAILURE}pfctl -t t1 -T add {HOST}$")
    stand_in(tmp_path / "bin", calls)
    deadline = time.monotonic() + 10
    while not recorded(calls) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert s.interrupt() == 0
    assert recorded(calls)[:1] == [f"pfctl [-t] [t1] [-T] [add] [{HOST}]"]


# Reports, from inside the command, what it was given beyond its arguments. Python leaves the
# signal mask alone (a shell would clear it) and ignores SIGPIPE and SIGXFSZ itself.
REPORTER_SCRIPT = """#!/usr/bin/python3 -S
import json, os, sys
print("pfctl writes this to standard output")
print("pfctl writes this to standard error", file=sys.stderr)
out = {out!r}
fds = {{}}
for name in os.listdir("/proc/self/fd"):
    try:
        fds[name] = os.readlink("/proc/self/fd/" + name)
    except OSError:
        fds[name] = None  # the listing's own, closed again
status = dict(l.split(":", 1) for l in open("/proc/self/status") if l.startswith(("SigBlk", "SigIgn")))
with open(out + ".tmp", "w") as f:
    json.dump({{"argv": sys.argv[1:], "fds": fds, "cwd": os.getcwd(), "env": os.environ.get("TW_MARK"),
               "blocked": int(status["SigBlk"], 16), "ignored": int(status["SigIgn"], 16)}}, f)
os.rename(out + ".tmp", out)
"""


def test_pfctl_gets_null_stdio_no_descriptor_of_ours_and_default_signals(tmp_path, service_runner, tcp_listener):
    report = tmp_path / "report"
    (tmp_path / "bin").mkdir()
    script = tmp_path / "bin" / "pfctl"
    script.write_text(REPORTER_SCRIPT.format(out=str(report)))
    script.chmod(0o755)
    (tmp_path / "cwd").mkdir()

    def hostile_start():
        # Inherited by the service and all its threads unless it resets them for the command.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
        signal.signal(signal.SIGQUIT, signal.SIG_IGN)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    messages = run_two_statuses(service_runner, group_config(tmp_path, tcp_listener(HOST).port, "[t1]"), 0,
                                env=service_env(f"{tmp_path}/bin") | {"TW_MARK": "from the service"},
                                cwd=tmp_path / "cwd", preexec_fn=hostile_start)
    seen = json.loads(report.read_text())
    assert seen["argv"] == ["-t", "t1", "-T", "add", HOST]
    assert seen["cwd"] == str(tmp_path / "cwd")
    assert seen["env"] == "from the service"
    own = {k: v for k, v in seen["fds"].items() if v is not None}
    assert own == {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"}, seen["fds"]
    assert len(seen["fds"]) <= 4, seen["fds"]
    assert seen["blocked"] == 0
    # Python ignores these two itself; the C library leaves its internal signals (32 up to
    # SIGRTMIN) ignored in every child it spawns and lets no signal set name them.
    not_ours = {signal.SIGPIPE, signal.SIGXFSZ} | set(range(32, signal.SIGRTMIN))
    assert seen["ignored"] & ~sum(1 << (sig - 1) for sig in not_ours) == 0, hex(seen["ignored"])
    # What pfctl prints goes nowhere near our log.
    assert not [m for m in messages if "pfctl writes" in m]
    assert failures(messages) == []
