"""The pfctl starter seen from outside: the small process that starts every pfctl command, what
happens when it ends, and commands that must not run."""
import os
import re
import signal
import time

import pytest

from conftest import write_config

HOST = "127.0.0.1"
FAILURE = "Unable to run command # "
STARTER = "tablewarden-starter"
SANITIZED = bool(os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS"))


def stand_in(directory, body):
    directory.mkdir(exist_ok=True)
    script = directory / "pfctl"
    script.write_text("#!/bin/sh\n" + body)
    script.chmod(0o755)
    return script


def env_with(directory):
    return dict(os.environ, PATH=f"{directory}:/usr/bin:/bin")


def group_config(tmp_path, port, tables):
    return write_config(tmp_path, f"g: {{tables: {tables}, hosts: [{HOST}], "
                                  f"check: {{type: tcp, port: {port}, interval: 1}}}}\n")


def status_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def starters(service_pid):
    """PIDs of the service's children that run as its starter."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0]
            if argv0 == STARTER.encode() and int(status_of(entry)["PPid"]) == service_pid:
                found.append(int(entry))
        except (OSError, KeyError, ValueError):
            continue
    return found


def wait_until(check, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out")


def the_starter(service_pid, other_than=None):
    found = wait_until(lambda: [p for p in starters(service_pid) if p != other_than])
    assert len(found) == 1, found
    return found[0]


def recorded(log):
    return log.read_text().splitlines() if log.exists() else []


def test_starter_is_one_small_single_threaded_process_that_starts_every_pfctl(tmp_path, service_runner,
                                                                              tcp_listener):
    log = tmp_path / "calls"
    stand_in(tmp_path / "bin", f'echo "$PPID $*" >> "{log}"\n')
    s = service_runner(group_config(tmp_path, tcp_listener(HOST).port, "[t1]"), env=env_with(tmp_path / "bin"))
    starter = the_starter(s.proc.pid)
    wait_until(lambda: len(recorded(log)) >= 2)
    status = status_of(starter)
    assert status["Threads"] == "1"
    assert status["Name"] == "pfctl-starter"
    assert os.getpgid(starter) == os.getpgid(s.proc.pid)
    fds = {name: os.readlink(f"/proc/{starter}/fd/{name}") for name in os.listdir(f"/proc/{starter}/fd")}
    assert [fds[n] for n in ("0", "1", "2")] == ["/dev/null"] * 3
    assert sorted(t.split(":")[0] for n, t in fds.items() if n not in ("0", "1", "2")) == \
        ["anon_inode", "anon_inode", "socket"], fds
    # A program of its own, run from memory: none of the service's libraries, memory or files.
    assert os.readlink(f"/proc/{starter}/exe").startswith("/memfd:pfctl-starter")
    with open(f"/proc/{starter}/maps") as f:
        assert "libcurl" not in f.read()
    if not SANITIZED:
        assert int(status["VmRSS"].split()[0]) < 2 * 1024, status["VmRSS"]
    assert {line.split()[0] for line in recorded(log)} == {str(starter)}
    assert s.interrupt() == 0
    # With the service gone the starter ends too.
    wait_until(lambda: starter not in starters(s.proc.pid) and not os.path.exists(f"/proc/{starter}/fd/3"))


def test_where_memory_files_may_not_run_programs_pfctl_starts_from_the_service_and_that_is_said_once(
        tmp_path, service_runner, tcp_listener):
    if not os.path.exists("/proc/sys/vm/memfd_noexec"):
        pytest.skip("this kernel has no vm.memfd_noexec")
    log = tmp_path / "calls"
    stand_in(tmp_path / "bin", f'echo "$PPID $*" >> "{log}"\n')
    # The setting belongs to a PID namespace and can never be lowered again there, so it is set
    # in a namespace of the service's own, where the service is the first process.
    prefix = ["unshare", "--pid", "--fork", "--kill-child", "sh", "-c",
              'echo 2 > /proc/sys/vm/memfd_noexec && exec "$0" "$@"']
    s = service_runner(group_config(tmp_path, tcp_listener(HOST).port, "[t1]"), env=env_with(tmp_path / "bin"),
                       prefix=prefix)
    children = f"/proc/{s.proc.pid}/task/{s.proc.pid}/children"
    service = wait_until(lambda: [int(p) for p in open(children).read().split()])[0]
    # Meanwhile the watcher has tried again after 1, 2 and 4 s.
    wait_until(lambda: len(recorded(log)) >= 6, timeout=20)
    # Started by the service itself, process 1 of its namespace.
    assert {line.split()[0] for line in recorded(log)} == {"1"}
    said = [m for m in s.messages() if "pfctl starter" in m]
    assert said == ["Unable to start the pfctl starter: execveat: permission denied"]
    os.kill(service, signal.SIGINT)
    assert s.wait() == 0


@pytest.mark.parametrize("mid_command", [False, True], ids=["between commands", "mid-command"])
def test_a_killed_starter_is_logged_and_replaced_and_no_supervisor_hangs(tmp_path, service_runner, tcp_listener,
                                                                         mid_command):
    log = tmp_path / "calls"
    marker = tmp_path / "slow-pid"
    # The first command for table "slow" hangs until the starter is killed under it.
    pfctl = stand_in(tmp_path / "bin", f"""if [ "$2" = slow ] && mkdir "{tmp_path}/once" 2>/dev/null; then
  echo $$ > "{marker}.tmp"; mv "{marker}.tmp" "{marker}"; sleep 30
fi
echo "$*" >> "{log}"
""")
    tables = "[slow]" if mid_command else "[t1]"
    s = service_runner(group_config(tmp_path, tcp_listener(HOST).port, tables), env=env_with(tmp_path / "bin"))
    first = the_starter(s.proc.pid)
    if mid_command:
        wait_until(marker.exists)
    else:
        wait_until(lambda: len(recorded(log)) >= 1)
    killed_at = time.monotonic()
    os.kill(first, signal.SIGKILL)
    ended = s.wait_for(r"^pfctl starter ended # signal 9, starting a new one$", timeout=5)
    assert len(ended) == 1
    second = the_starter(s.proc.pid, other_than=first)
    assert not os.path.exists(f"/proc/{first}"), "the killed starter was reaped"
    table = tables[1:-1]
    if mid_command:
        # The command it was running fails at once, not when it would have ended.
        s.wait_for(f"^{FAILURE}{re.escape(str(pfctl))} -t slow -T add {HOST}$", timeout=5)
        assert time.monotonic() - killed_at < 5
    # Commands go on through the new starter.
    before = len(recorded(log))
    wait_until(lambda: len(recorded(log)) >= before + 2)
    assert recorded(log)[-1] == f"-t {table} -T add {HOST}"
    assert s.interrupt() == 0
    messages = s.messages()
    assert sum(1 for m in messages if m.startswith("pfctl starter ended")) == 1
    assert sum(1 for m in messages if m.startswith(FAILURE)) <= 1
    assert starters(s.proc.pid) in ([], [second])
    if mid_command:
        # The hung stand-in lost its starter; it is nobody's zombie for long.
        orphan = int(marker.read_text())
        os.kill(orphan, signal.SIGKILL)


def test_a_table_name_with_a_nul_runs_nothing_and_is_logged_escaped(tmp_path, service_runner, tcp_listener):
    log = tmp_path / "calls"
    pfctl = stand_in(tmp_path / "bin", f'echo "$*" >> "{log}"\n')
    s = service_runner(group_config(tmp_path, tcp_listener(HOST).port, '["web\\0; rm -rf /", t2]'),
                       env=env_with(tmp_path / "bin"))
    s.wait_for(f"^Status for  {HOST} is 0 in group g$", count=2)
    assert s.interrupt() == 0
    messages = s.messages()
    failed = [m for m in messages if m.startswith(FAILURE)]
    assert failed and set(failed) == {f"{FAILURE}{pfctl} -t web\\x00; rm -rf / -T add {HOST}"}
    assert not any("\0" in m for m in failed)
    # Only the other table's command ran.
    assert recorded(log) and set(recorded(log)) == {f"-t t2 -T add {HOST}"}
