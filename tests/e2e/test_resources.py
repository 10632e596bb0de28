"""The system's limits on the service: a task limit below one thread per address, and the
descriptor limit that the service raises for itself."""
import os
import re
import resource
import time

import pytest

from conftest import closed_port, write_config

ADDRESSES = [f"127.0.0.{i}" for i in range(1, 61)]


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


@pytest.mark.parametrize("limit_raised", [False, True], ids=["stop-while-pending", "limit-raised"])
def test_checkers_beyond_the_task_limit_are_reported_and_the_rest_run(pids_cgroup, tmp_path, service_runner, pfctl,
                                                                       limit_raised):
    # 60 checkers, a main thread and a supervisor do not fit in 30 tasks.
    write(os.path.join(pids_cgroup, "pids.max"), "30")
    conf = write_config(tmp_path, f"g: {{tables: [t], hosts: [{', '.join(ADDRESSES)}], "
                                  f"check: {{type: tcp, port: {closed_port()}, interval: 1}}}}\n")
    # The shell joins the cgroup and execs, so the service and all its threads are in it from birth.
    s = service_runner(conf, env=pfctl.env(),
                       prefix=("sh", "-c", 'echo $$ > "$0" && exec "$@"', os.path.join(pids_cgroup, "cgroup.procs")))
    s.wait_for(r"^Unable to start checkHost ")
    # Those that started are swept: their statuses are taken while the others are missing.
    s.wait_for(r"^Status for  127\.0\.0\.\d+ is 1 in group g$", count=20, timeout=20)
    time.sleep(0.5)
    not_started = [m for m in s.messages() if m.startswith("Unable to start")]
    rx = re.compile(r"^Unable to start checkHost (127\.0\.0\.\d+) group g: resource temporarily unavailable; retrying$")
    missing = [rx.match(m).group(1) for m in not_started]
    assert len(missing) == len(set(missing)) >= 30, not_started
    swept = {m.split()[2] for m in s.messages() if m.startswith("Status for")}
    assert swept and not swept & set(missing)

    if limit_raised:
        write(os.path.join(pids_cgroup, "pids.max"), "max")
        # Retried within the growing pause's bound; each is started once and then swept.
        started = s.wait_for(r"^Started checkHost 127\.0\.0\.\d+ group g at attempt \d+$", count=len(missing), timeout=20)
        assert sorted(m.split()[2] for m in started) == sorted(missing)
        s.wait_for(f"^Status for  {re.escape(missing[-1])} is 1 in group g$", timeout=15)
        deadline = time.monotonic() + 15
        while f"-t t -T del {missing[-1]}" not in pfctl.commands() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert f"-t t -T del {missing[-1]}" in pfctl.commands()
    else:
        # No room for pfctl either; what matters here is that the stop is not held by the
        # checkers that never started, and that each was named once.
        time.sleep(2)
        assert [m for m in s.messages() if m.startswith("Unable to start")] == not_started

    begun = time.monotonic()
    assert s.interrupt(timeout=15) == 0
    assert time.monotonic() - begun < 5
    assert "checkGroup g stopChannel" in s.messages()


def test_soft_descriptor_limit_is_raised_to_the_hard_one(tmp_path, service_runner, pfctl):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2048:
        pytest.skip(f"hard descriptor limit {hard} leaves no room to show the raise")
    ceiling = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    conf = write_config(tmp_path, f"g: {{tables: [t], hosts: [127.0.0.1], check: {{type: tcp, port: {closed_port()}}}}}\n")
    s = service_runner(conf, env=pfctl.env(),
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, ceiling)))
    s.wait_for("^Status for ")
    limits = open(f"/proc/{s.proc.pid}/limits").read()
    assert re.search(rf"^Max open files\s+{ceiling}\s+{ceiling}\s", limits, re.M), limits
    assert s.interrupt() == 0
