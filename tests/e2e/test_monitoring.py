"""Checkers, supervisors and the table updater working together."""
import socket
import threading
import time

from conftest import closed_port, write_config


def test_success_adds_and_failure_deletes_in_table_order(tmp_path, service_runner, pfctl, tcp_listener):
    up = tcp_listener("127.0.0.1")
    down = closed_port()
    conf = write_config(tmp_path, f"""\
up:
  tables: [first, second]
  hosts: [127.0.0.1]
  check: {{type: tcp, port: {up.port}, interval: 1}}
down:
  tables: [third]
  hosts: [127.0.0.2]
  check: {{type: tcp, port: {down}, interval: 1}}
""")
    s = service_runner(conf, env=pfctl.env())
    s.wait_for(r"^Status for  127\.0\.0\.1 is 0 in group up$", count=2)
    s.wait_for(r"^Status for  127\.0\.0\.2 is 1 in group down$", count=2)
    s.wait_for(f"^checkHost 127.0.0.2 group down error dial tcp 127.0.0.2:{down}: connect: connection refused$")
    assert s.interrupt() == 0
    cmds = pfctl.commands()
    ups = [c for c in cmds if c.endswith("127.0.0.1")]
    assert ups[:4] == ["-t first -T add 127.0.0.1", "-t second -T add 127.0.0.1"] * 2
    downs = [c for c in cmds if c.endswith("127.0.0.2")]
    assert downs[:2] == ["-t third -T del 127.0.0.2"] * 2
    # One status line, then one command per table, for every status taken.
    statuses = [m for m in s.messages() if m.startswith("Status for  127.0.0.1")]
    assert len(ups) in (2 * len(statuses), 2 * len(statuses) - 2)


def test_probes_start_a_little_more_than_the_interval_apart(tmp_path, service_runner, pfctl):
    srv = socket.socket()
    srv.bind(("127.0.0.3", 0))
    srv.listen(16)
    starts = []

    def accept():
        srv.settimeout(0.2)
        while len(starts) < 5:
            try:
                conn, _ = srv.accept()
            except (socket.timeout, OSError):
                continue
            starts.append(time.monotonic())
            conn.close()

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    conf = write_config(tmp_path, f"g: {{tables: [t], hosts: [127.0.0.3], check: {{type: tcp, port: {srv.getsockname()[1]}, interval: 1}}}}\n")
    s = service_runner(conf, env=pfctl.env())
    t.join(timeout=15)
    assert s.interrupt() == 0
    srv.close()
    assert len(starts) == 5
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    # Due after more than 1 s, noticed at the next 300 ms poll: about 1.2 s.
    assert all(1.0 < g < 1.7 for g in gaps), gaps


def test_stop_lines_for_every_worker_also_during_a_slow_probe(tmp_path, service_runner, pfctl, tcp_listener):
    # A listener that never greets keeps the SMTP probe waiting for its whole time limit.
    silent = socket.socket()
    silent.bind(("127.0.0.4", 0))
    silent.listen(16)
    quick = tcp_listener("127.0.0.5")
    conf = write_config(tmp_path, f"""\
slow:
  tables: [t]
  hosts: [127.0.0.4]
  check: {{type: smtp, port: {silent.getsockname()[1]}, timeout: 3}}
quick:
  tables: [t]
  hosts: [127.0.0.5, 127.0.0.6, 127.0.0.5]
  check: {{type: tcp, port: {quick.port}, interval: 1}}
""")
    s = service_runner(conf, env=pfctl.env())
    s.wait_for(r"^Status for  127\.0\.0\.5 is 0 in group quick$")
    time.sleep(0.3)
    sent = time.monotonic()
    assert s.interrupt() == 0
    took = time.monotonic() - sent
    silent.close()
    msgs = s.messages()
    stop_at = msgs.index("main closing stopChannel")
    tail = msgs[stop_at + 1:]
    for group in ("slow", "quick"):
        closing = [i for i, m in enumerate(tail) if m == f"checkGroup {group} stopChannel"]
        assert len(closing) == 1, tail
        falses = [i for i, m in enumerate(tail) if m == f"checkGroup {group} stopChannel false"]
        assert all(i < closing[0] for i in falses)
    # One checker per distinct address, each with exactly one closing line.
    for host, group in (("127.0.0.4", "slow"), ("127.0.0.5", "quick"), ("127.0.0.6", "quick")):
        assert tail.count(f"checkHost {host} group {group} stopChannel") == 1, tail
    # The slow checker ends only once its probe has timed out.
    slow_err = [i for i, m in enumerate(tail) if m.startswith("checkHost 127.0.0.4 group slow error")]
    assert slow_err and slow_err[0] < tail.index("checkHost 127.0.0.4 group slow stopChannel")
    assert took > 1.0


def test_a_sweep_pauses_100_ms_at_each_quiet_address(tmp_path, service_runner, pfctl):
    """One address answers at once and is probed at every poll; nine hang in their connects. The
    answering one's status waits for the sweep to come round: its statuses are taken about nine
    pauses of 100 ms apart, not a poll (300 ms) apart, and each is taken at once when its turn
    comes."""
    fast = socket.socket()
    fast.bind(("127.0.8.60", 0))
    fast.listen(64)  # a probe needs only the handshake; nothing is accepted
    port = fast.getsockname()[1]
    quiet, fillers = [], []
    for last in range(61, 70):
        # An accept queue that is full drops the handshake: the connect waits for its time limit.
        q = socket.socket()
        q.bind((f"127.0.8.{last}", port))
        q.listen(0)
        quiet.append(q)
        for _ in range(3):
            f = socket.socket()
            f.setblocking(False)
            f.connect_ex((f"127.0.8.{last}", port))
            fillers.append(f)
    time.sleep(0.2)
    hosts = ", ".join(f"127.0.8.{last}" for last in range(60, 70))
    conf = write_config(tmp_path, f"g: {{tables: [t], hosts: [{hosts}], "
                                  f"check: {{type: tcp, port: {port}, timeout: 6, interval: -1}}}}\n")
    try:
        s = service_runner(conf, env=pfctl.env())
        taken = []
        for n in range(1, 6):
            s.wait_for(r"^Status for  127\.0\.8\.60 is 0 in group g$", timeout=5, count=n)
            taken.append(time.monotonic())
        assert s.interrupt() == 0
    finally:
        for sock in [fast, *quiet, *fillers]:
            sock.close()
    gaps = [b - a for a, b in zip(taken, taken[1:])]
    assert all(0.8 < g < 1.3 for g in gaps), gaps
    assert [m for m in s.messages() if m.startswith("Status for  127.0.8.6") and "127.0.8.60" not in m] == []
