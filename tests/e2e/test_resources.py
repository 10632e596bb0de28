"""The system's limits on the service: a task limit far below one task per address, and the
descriptor limit that the service raises for itself."""
import os
import re
import resource
import time

import pytest

from conftest import closed_port, write_config

def pids_hierarchy():
    """Where a pids cgroup can be made: the v1 pids hierarchy, or a v2 hierarchy whose root
    hands the pids controller to its children."""
    with open("/proc/self/mounts") as f:
        mounts = [line.split()[1:4] for line in f]
    for point, kind, options in mounts:
        if kind == "cgroup" and "pids" in options.split(","):
            return point
    for point, kind, _ in mounts:
        try:
            if kind == "cgroup2" and "pids" in open(os.path.join(point, "cgroup.subtree_control")).read().split():
                return point
        except OSError:
            pass
    return None


@pytest.fixture
def pids_cgroup():
    """A cgroup of its own with a task limit, like systemd's TasksMax. Yields its directory."""
    root = pids_hierarchy()
    if root is None:
        pytest.skip("no pids cgroup controller available here")
    path = os.path.join(root, f"twtest{os.getpid()}")
    try:
        os.mkdir(path)
    except OSError as e:
        pytest.skip(f"cannot make a cgroup here: {e}")
    try:
        if not os.path.exists(os.path.join(path, "pids.max")):
            pytest.skip("the new cgroup has no pids limit")
        yield path
    finally:
        # The service is ended by then; the kernel may need a moment to let go of its tasks.
        deadline = time.monotonic() + 5
        while True:
            try:
                os.rmdir(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def test_twenty_thousand_addresses_in_64_tasks_all_probe_and_stop_cleanly(pids_cgroup, tmp_path, service_runner):
    """Workers cost no task: 20,000 checkers and 1,000 supervisors fit under a limit of 64 tasks,
    every one of them probes, and SIGINT ends them all. No pfctl on PATH, so every command fails
    at once with its line and starts nothing."""
    write(os.path.join(pids_cgroup, "pids.max"), "64")
    port = closed_port()
    hosts = [f"127.1.{n // 250}.{n % 250 + 1}" for n in range(20000)]
    groups = {f"g{k}": hosts[k * 20:(k + 1) * 20] for k in range(1000)}
    conf = write_config(tmp_path, "".join(
        f"{name}: {{tables: [t], hosts: [{', '.join(members)}], check: {{type: tcp, port: {port}, timeout: 2, interval: 60}}}}\n"
        for name, members in groups.items()))
    env = dict(os.environ, PATH=str(tmp_path / "empty"))
    (tmp_path / "empty").mkdir()
    s = service_runner(conf, env=env,
                       prefix=("/bin/sh", "-c", 'echo $$ > "$0" && exec "$@"', os.path.join(pids_cgroup, "cgroup.procs")))
    # Every checker probes at once (and not again for a minute, which keeps the log short in a
    # slow checked build), and each failure is logged after its status is put. Where the
    # descriptor limit is below one socket per address, a probe of the burst may find none.
    causes = re.compile(r"^checkHost (\S+) group (g\d+) error dial tcp (\S+): "
                        r"(connect: connection refused|socket: too many open files)$")
    wanted = {(h, name, f"{h}:{port}") for name, members in groups.items() for h in members}

    def probed():
        return {m.group(1, 2, 3) for m in map(causes.match, s.messages()) if m}

    deadline = time.monotonic() + 50
    while time.monotonic() < deadline and not wanted <= probed():
        time.sleep(1)
    others = {m for m in s.messages() if m.startswith("checkHost ") and " error " in m and not causes.match(m)}
    assert wanted <= probed(), (len(wanted - probed()), sorted(others)[:5])
    threads = int(re.search(r"^Threads:\s+(\d+)", open(f"/proc/{s.proc.pid}/status").read(), re.M).group(1))
    assert threads <= 3, threads  # the loop's thread, and what a sanitizer runtime adds
    # Each command's failure comes back from the command runner, a round trip after its status.
    s.wait_for(r"^Unable to run command # pfctl -t t -T del 127\.1\.0\.1$", timeout=30)
    assert s.interrupt(timeout=60) == 0
    messages = s.messages()
    closing = {m for m in messages if m.endswith(" stopChannel")}
    assert {f"checkGroup {name} stopChannel" for name in groups} <= closing
    assert {f"checkHost {h} group {name} stopChannel" for name, members in groups.items() for h in members} <= closing
    assert "Unable to run command # pfctl -t t -T del 127.1.0.1" in messages


def test_soft_descriptor_limit_is_raised_to_the_hard_one_and_pfctl_gets_the_starting_one(tmp_path, service_runner,
                                                                                          pfctl):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2048:
        pytest.skip(f"hard descriptor limit {hard} leaves no room to show the raise")
    ceiling = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    conf = write_config(tmp_path, f"g: {{tables: [t], hosts: [127.0.0.1], check: {{type: tcp, port: {closed_port()}}}}}\n")
    seen = tmp_path / "limits"
    (pfctl.dir / "pfctl").write_text(f'#!/bin/sh\necho "$(ulimit -Sn) $(ulimit -Hn)" >> "{seen}"\n')
    s = service_runner(conf, env=pfctl.env(),
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, ceiling)))
    s.wait_for("^Status for ", count=2)
    limits = open(f"/proc/{s.proc.pid}/limits").read()
    assert re.search(rf"^Max open files\s+{ceiling}\s+{ceiling}\s", limits, re.M), limits
    assert s.interrupt() == 0
    # A command gets the limit the service was started with, not the raised one.
    assert seen.read_text().splitlines()[0] == f"256 {ceiling}"
