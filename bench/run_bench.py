#!/usr/bin/python3
"""Side-by-side benchmark: tablewarden and HAProxy's health checks on the same loopback servers.

Runs as root (network namespace, raised limits). Everything happens inside a private network
namespace, so no probe can leave the machine and port 80 cannot clash with anything on the
host's loopback. See README.md, section "Benchmark".

For every N: one nginx process (foreground, master_process off) serves HTTP on port 80 (keep-alive)
and one small epoll listener (tcp_sink.c) a TCP port, on all of 127.0.0.0/8; both log every
probe with its time and address. Then, one after the other on those same servers: tablewarden with tcp probes, HAProxy with tcp checks, tablewarden with http probes,
HAProxy with http checks. Each runs for a warm-up and then a measured window. Before each N's
checkers, on their cores and those servers, the network floors: what a connect and close, and a
connect, one request, its response and a close, cost a small program at least (connect_driver.c);
the start floor (spawn_driver.c) is measured once at the start.
"""

import argparse
import json
import datetime
import math
import os
import platform
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

NETNS = f"twbench{os.getpid()}"  # several runs side by side keep apart
TCP_PORT = 8080
GROUP_SIZE = 20
INTERVAL = 5
TIMEOUT = 2
POLL = 0.3
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def ensure_packages():
    wanted = {"haproxy": "/usr/sbin/haproxy", "nginx-light": "/usr/sbin/nginx"}
    missing = [pkg for pkg, path in wanted.items() if not os.path.exists(path)]
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        missing.append("python3-matplotlib")
    if missing:
        log("installing", *missing)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run(["apt-get", "install", "-y", "--no-install-recommends", *missing], env=env,
            stdout=subprocess.DEVNULL)


def address(i):
    # 127.1.0.1 upwards, skipping .0 and .255 in the last octet.
    return f"127.{1 + i // 62500}.{(i // 250) % 250}.{i % 250 + 1}"


def setup_netns():
    subprocess.run(["ip", "netns", "del", NETNS], stderr=subprocess.DEVNULL)
    run(["ip", "netns", "add", NETNS])
    run(["ip", "netns", "exec", NETNS, "ip", "link", "set", "lo", "up"])
    # Room for a burst of thousands of connects at once, for either checker.
    for key, value in (("net.core.somaxconn", 65535), ("net.ipv4.tcp_max_syn_backlog", 65535)):
        run(["ip", "netns", "exec", NETNS, "sysctl", "-q", "-w", f"{key}={value}"])


IP = shutil.which("ip") or "/usr/sbin/ip"


def core_split():
    """The two cores both checkers are pinned to, and the rest for the servers, when the machine
    has more than two: HAProxy starts a thread per core it may use, so both are held to the same
    two. With two cores or fewer, nothing is pinned."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) <= 2:
        return None, None
    return cores[:2], cores[2:]


CHECKER_CORES, SERVER_CORES = core_split()


def pinned(cmd, cores):
    if cores is None:
        return cmd
    return ["taskset", "-c", ",".join(str(c) for c in cores), *cmd]


def in_netns(cmd, cores=None):
    # ip and taskset both exec what follows, so the PID is the command's own.
    return [IP, "netns", "exec", NETNS, *pinned(cmd, cores)]


def build_standin(work):
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir, exist_ok=True)
    counter = os.path.join(work, "pfctl.count")
    open(counter, "wb").close()
    libc_free = ["-nostdlib", "-fno-stack-protector"] if platform.machine() == "x86_64" else []
    run(["gcc", "-static", "-O2", *libc_free, f'-DCOUNTER_PATH="{counter}"', "-o", os.path.join(bindir, "pfctl"),
         os.path.join(HERE, "pfctl_standin.c")])
    # Not on tablewarden's PATH.
    servers = os.path.join(work, "bin-servers")
    os.makedirs(servers, exist_ok=True)
    run(["gcc", "-O2", "-o", os.path.join(servers, "tcp_sink"), os.path.join(HERE, "tcp_sink.c")])
    return bindir, counter


def start_servers(work, n):
    """nginx for HTTP on port 80 (keep-alive); tcp_sink for the TCP port. Both log every probe."""
    d = os.path.join(work, f"nginx{n}")
    os.makedirs(os.path.join(d, "logs"), exist_ok=True)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid {d}/nginx.pid;
error_log {d}/logs/error.log crit;
events {{ worker_connections 19000; multi_accept on; }}
http {{
    log_format probe '$msec $server_addr';
    access_log {d}/logs/http.log probe buffer=256k flush=1s;
    keepalive_timeout 120s;
    keepalive_requests 1000000;
    client_body_temp_path {d}/tmp; proxy_temp_path {d}/tmp; fastcgi_temp_path {d}/tmp;
    uwsgi_temp_path {d}/tmp; scgi_temp_path {d}/tmp;
    server {{ listen 80 backlog=8192; location / {{ return 200 "ok\\n"; }} }}
}}
""")
    tcp_log = os.path.join(d, "logs", "tcp.log")
    procs = [subprocess.Popen(in_netns(["nginx", "-p", d, "-c", conf], SERVER_CORES), stdout=subprocess.DEVNULL),
             subprocess.Popen(in_netns([os.path.join(work, "bin-servers", "tcp_sink"), str(TCP_PORT), tcp_log],
                                       SERVER_CORES))]
    time.sleep(1.0)
    if any(proc.poll() is not None for proc in procs):
        for proc in procs:
            stop(proc, signal.SIGQUIT)
        sys.exit(f"the servers did not start; see {d}/logs/error.log")
    return procs, {"tcp": os.path.join(d, "logs", "tcp.log"), "http": os.path.join(d, "logs", "http.log")}


def stop(proc, sig=signal.SIGINT, wait=30):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def make_sets(n, backend, bindir):
    """Real nftables sets in the namespace, one pair per group's table, and the backend as pfctl."""
    rules = ["add table inet tablewarden"]
    for g in range(0, n, GROUP_SIZE):
        t = f"t{g // GROUP_SIZE}"
        rules += [f"add set inet tablewarden {t}_v4 {{ type ipv4_addr; }}",
                  f"add set inet tablewarden {t}_v6 {{ type ipv6_addr; }}"]
    subprocess.run(in_netns(["nft", "-f", "-"]), input="\n".join(rules) + "\n", text=True, check=True)
    link = os.path.join(bindir, "pfctl")
    os.remove(link)
    os.symlink(os.path.abspath(backend), link)


def tablewarden_config(path, n, kind):
    with open(path, "w") as f:
        for g in range(0, n, GROUP_SIZE):
            hosts = ", ".join(address(i) for i in range(g, min(n, g + GROUP_SIZE)))
            f.write(f"g{g // GROUP_SIZE}:\n  tables: [t{g // GROUP_SIZE}]\n  hosts: [{hosts}]\n")
            f.write(f"  check:\n    type: {kind}\n    interval: {INTERVAL}\n    timeout: {TIMEOUT}\n")
            if kind == "tcp":
                f.write(f"    port: {TCP_PORT}\n")
            else:
                f.write("    method: HEAD\n    uri: /\n")


def haproxy_config(path, n, kind):
    with open(path, "w") as f:
        f.write(f"""global
    maxconn 2000
defaults
    mode {kind}
    timeout connect {TIMEOUT}s
    timeout check {TIMEOUT}s
    timeout client 30s
    timeout server 30s
frontend unused
    bind 127.254.0.1:9999
    default_backend servers
backend servers
""")
        if kind == "http":
            f.write("    option httpchk HEAD /\n")
        port = 80 if kind == "http" else TCP_PORT
        for i in range(n):
            f.write(f"    server s{i} {address(i)}:{port} check inter {INTERVAL}s\n")


def one_proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is field 3 (state); utime is field 14.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return utime + stime, cutime + cstime


def own_processes(pid):
    """The checker's own processes: itself, and tablewarden's command runner (its child of the
    same program, which starts the pfctl commands)."""
    found = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        children = []
    for child in children:
        try:
            with open(f"/proc/{child}/comm") as f:
                same = f.read().strip() == open(f"/proc/{pid}/comm").read().strip()
        except OSError:
            same = False
        if same:
            found.append(child)
    return found


def proc_stat(pid):
    """CPU of the checker's own processes, and of the programs they ran (reaped children)."""
    own, children = 0, 0
    for p in own_processes(pid):
        try:
            a, b = one_proc_stat(p)
        except OSError:
            continue
        own, children = own + a, children + b
    return own, children


def private_kib(pid):
    """Memory of a process that no other holds: what a forked command runner adds."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def peak_rss_kib(pid):
    """Peak resident memory of the checker, and what its command runner holds of its own."""
    try:
        peak = int(proc_status(pid)["VmHWM"].split()[0])
    except (OSError, KeyError):
        return 0
    return peak + sum(private_kib(p) for p in own_processes(pid)[1:])


def start_floor(work, bindir, starts=5000):
    """What one start of the stand-in pfctl costs its starter at least: a tiny static program
    that starts it with posix_spawn and waits for it, its own CPU per start, in the namespace."""
    driver = os.path.join(work, "bin-servers", "spawn_driver")
    run(["gcc", "-static", "-O2", "-o", driver, os.path.join(HERE, "spawn_driver.c")])
    out = subprocess.run(in_netns([driver, str(starts), os.path.join(bindir, "pfctl"), "-t", "t", "-T", "add",
                                   "127.0.0.1"], CHECKER_CORES), capture_output=True, text=True, check=True).stdout
    return json.loads(out)["self_us"]


def service_agent():
    """The User-Agent the service sends: its product and the version of project() in CMakeLists.txt."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(") and " VERSION " in line:
                return "tablewarden/" + line.split(" VERSION ", 1)[1].split()[0].rstrip(")")
    return "tablewarden"


def network_floors(work, n, probes=20000):
    """What one probe's connection costs its prober at least, on the checkers' cores and the same
    servers: (a) a connect and an orderly close to the TCP port, (b) a connect, one HEAD request
    and its response's head, and a close to port 80. A small static program with blocking
    sockets (bench/connect_driver.c) does each `probes` times over the N addresses in turn; its
    own CPU per probe, in us, by probe type."""
    driver = os.path.join(work, "bin-servers", "connect_driver")
    if not os.path.exists(driver):
        run(["gcc", "-static", "-O2", "-o", driver, os.path.join(HERE, "connect_driver.c")])
    floors = {}
    for kind, args in (("tcp", [str(TCP_PORT)]), ("http", ["80", service_agent()])):
        out = subprocess.run(in_netns([driver, kind, str(probes), str(n), *args], CHECKER_CORES),
                             capture_output=True, text=True, check=True).stdout
        got = json.loads(out)
        if got["failures"]:
            log(f"network floor {kind} N={n}: {got['failures']} of {got['calls']} probes failed")
        floors[kind] = got["self_us"]
    return floors


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def counter_size(path):
    return os.path.getsize(path) if path else 0


def percentile(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(q * (len(values) - 1)))))
    return values[k]


def nominal_gap(name):
    """The gap between two probes of one address when everything keeps up: 17 polls of 300 ms
    (the first poll after more than `interval` seconds) for tablewarden, `inter` for HAProxy."""
    return (int(INTERVAL / POLL) + 1) * POLL if name == "tablewarden" else INTERVAL


def measure(name, cmd, env, n, kind, logs, counter, warmup, duration, workdir, stderr_path):
    # The window is a whole number of nominal gaps, so every address that keeps up is seen
    # the same number of times in it, whatever the phase of its probes.
    nominal = nominal_gap(name)
    window = math.ceil(duration / nominal - 1e-9) * nominal
    offset = os.path.getsize(logs[kind])
    with open(stderr_path, "wb") as err:
        t_spawn = time.time()
        proc = subprocess.Popen(in_netns(cmd, CHECKER_CORES), env=env, stdout=subprocess.DEVNULL, stderr=err,
                                cwd=workdir)
    time.sleep(warmup)
    if proc.poll() is not None:
        sys.exit(f"{name} ended early; see {stderr_path}")
    profiler = None
    if os.environ.get("TWBENCH_PERF") and name == "tablewarden":
        # Profiling aid: a call-graph profile of the first seconds of the window.
        profiler = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "999", "-g", "-a", "-o", stderr_path + ".perf",
                                     "--", "sleep", os.environ["TWBENCH_PERF"]],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cpu0, child0 = proc_stat(proc.pid)
    count0 = counter_size(counter)
    t0 = time.time()
    time.sleep(max(0.0, t0 + window - time.time()))
    cpu1, child1 = proc_stat(proc.pid)
    count1 = counter_size(counter)
    t1 = time.time()
    status = proc_status(proc.pid)
    threads = int(status["Threads"])
    hwm_kib = peak_rss_kib(proc.pid)
    if os.environ.get("TWBENCH_SMAPS") and name == "tablewarden":
        # Diagnostic aid: where the memory is, mapping by mapping, at the end of the window.
        shutil.copyfile(f"/proc/{proc.pid}/smaps", f"{os.environ['TWBENCH_SMAPS']}-{kind}-{n}.smaps")
    stop(proc, signal.SIGINT if name == "tablewarden" else signal.SIGTERM)
    if profiler:
        profiler.wait()
    time.sleep(1.5)  # the servers flush their buffered logs every second

    per = {}
    with open(logs[kind]) as f:
        f.seek(offset)
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                per.setdefault(parts[1], []).append(float(parts[0]))
    in_window = sum(1 for ts in per.values() for t in ts if t0 <= t < t0 + window)
    gaps = []
    for ts in per.values():
        ts.sort()
        gaps += [b - a for a, b in zip(ts, ts[1:]) if t0 <= b < t1]
    first = min((t for ts in per.values() for t in ts), default=float("nan"))
    expected = n * window / nominal
    cpu_s = (cpu1 - cpu0) / CLK_TCK
    child_s = (child1 - child0) / CLK_TCK
    # Without a counting stand-in each probe of the one-table groups starts pfctl once.
    starts = count1 - count0 if counter else (in_window if name == "tablewarden" else 0)
    measured = t1 - t0
    r = {
        "checker": name, "n": n, "kind": kind, "window": measured,
        "probes": in_window, "expected": expected, "share": in_window / expected,
        "cpu_s": cpu_s, "cpu_per_probe_us": cpu_s / max(1, in_window) * 1e6 * window / measured,
        "cpu_pct": cpu_s / measured * 100,
        "pfctl_per_s": starts / measured, "pfctl_cpu_ms_each": (child_s / starts * 1e3) if starts else float("nan"),
        "pfctl_cpu_pct": child_s / measured * 100,
        "rss_kib": hwm_kib, "kib_per_addr": hwm_kib / n, "threads": threads,
        "gap_median": statistics.median(gaps) if gaps else float("nan"),
        "gap_p99": percentile(gaps, 0.99), "gap_max": max(gaps) if gaps else float("nan"),
        "first_probe_s": first - t_spawn,
    }
    log(f"{name} {kind} N={n}: probes {in_window}/{expected:.0f} ({r['share']:.1%}), "
        f"{r['cpu_per_probe_us']:.1f} us/probe ({r['cpu_pct']:.1f} % CPU), {r['kib_per_addr']:.1f} KiB/addr, "
        f"{threads} threads, pfctl {r['pfctl_per_s']:.1f}/s at {r['pfctl_cpu_ms_each']:.2f} ms, "
        f"gaps median {r['gap_median']:.3f} p99 {r['gap_p99']:.3f} max {r['gap_max']:.3f}, "
        f"first probe {r['first_probe_s']:.3f} s")
    return r


def time_decode(binary, work, env, groups=10000):
    """Seconds from start to the first "Checking group" line: reading, decoding and validating."""
    path = os.path.join(work, "decode.yaml")
    with open(path, "w") as f:
        for g in range(groups):
            f.write(f"g{g}:\n  group: group {g}\n  tables: [t{g}, u{g}]\n  hosts: [{address(2 * g)}, {address(2 * g + 1)}]\n"
                    f"  check: {{type: tcp, port: {TCP_PORT}, interval: {INTERVAL}, timeout: {TIMEOUT}}}\n")
    best = None
    for _ in range(3):
        t = time.monotonic()
        proc = subprocess.Popen(in_netns([binary, "-f", path], CHECKER_CORES), env=env, stderr=subprocess.PIPE)
        for line in proc.stderr:
            if b"Checking group" in line:
                break
        took = time.monotonic() - t
        proc.send_signal(signal.SIGTERM)
        proc.stderr.close()
        proc.wait()
        best = took if best is None else min(best, took)
    return best


def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    pinning = ("; both checkers, their programs and the start floor's driver pinned to cores "
               f"{','.join(map(str, CHECKER_CORES))}, the servers to the other {len(SERVER_CORES)}"
               if CHECKER_CORES else "; nothing pinned")
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}{pinning}"


def ratio_rows(results, args, floor_us, floors):
    """Each probe type and N: CPU per probe of tablewarden against HAProxy's and against the
    floors, HAProxy's against the network floor, and memory per address against HAProxy's."""
    by = {(r["checker"], r["kind"], r["n"]): r for r in results}
    rows = []
    for kind in args.kinds:
        for n in args.sizes:
            a, b = by.get(("tablewarden", kind, n)), by.get(("haproxy", kind, n))
            net = floors.get(n, {}).get(kind)
            if not a or not net:
                continue
            starts = a["pfctl_per_s"] * a["window"] / max(1, a["probes"])  # per probe
            ours = a["cpu_per_probe_us"]
            own_floor = net + floor_us * starts
            theirs = b["cpu_per_probe_us"] if b else float("nan")
            rows.append([kind, str(n), f"{ours:.1f} / {theirs:.1f} = {ours / theirs:.2f}",
                         f"{ours:.1f} / ({net:.1f} + {floor_us:.1f} x {starts:.2f}) = {ours / own_floor:.2f}",
                         f"{theirs:.1f} / {net:.1f} = {theirs / net:.2f}",
                         f"{(ours - floor_us * starts) / theirs:.2f}",
                         f"{a['kib_per_addr']:.1f} / {b['kib_per_addr']:.1f} = {a['kib_per_addr'] / b['kib_per_addr']:.2f}"
                         if b else "-"])
    return rows


def write_results(results, args, decode_s, out_dir, started, fuzzers, floor_us, floors):
    by = {(r["checker"], r["kind"], r["n"]): r for r in results}
    lines = [f"## Run of {started:%Y-%m-%d %H:%M} UTC (as the script wrote it)", "",
             f"- Date: {started:%Y-%m-%d %H:%M} UTC",
             f"- Machine: {machine()}",
             f"- Command: `{' '.join(args.command_line)}`",
             f"- Checkers ran one after the other on the same servers, in the order tablewarden tcp, HAProxy tcp, "
             f"tablewarden http, HAProxy http; each {args.warmup:g} s warm-up, then {args.duration:g} s measured.",
             f"- Groups of {GROUP_SIZE} addresses, interval {INTERVAL} s, timeout {TIMEOUT} s; "
             f"HAProxy `check inter {INTERVAL}s` (tcp) and `option httpchk HEAD /` (http).",
             f"- Background fuzzers during the run: {fuzzers}.",
             "",
             f"- The start floor, measured in this run: {floor_us:.1f} us of its own CPU per start, for a static "
             "program that starts the same stand-in pfctl with posix_spawn and waits for it.",
             "- The network floors, measured in this run on the same cores and servers before each N's checkers: "
             "the own CPU per probe of a static program with blocking sockets (bench/connect_driver.c) that "
             "(a) connects to the TCP port and closes, (b) connects to port 80, sends one HEAD request with the "
             "service's bytes, reads the response's head and closes, over the N addresses in turn: "
             + "; ".join(f"N={n}: (a) {f['tcp']:.1f} us, (b) {f['http']:.1f} us" for n, f in floors.items()) + ".",
             "",
             "CPU is utime+stime of the checker's processes (tablewarden's main process and its command runner), the programs they run excluded, over the window, divided by the "
             "probes the servers saw in it (TCP: SYNs seen on the namespace's loopback; HTTP: nginx's access log). "
             "The window is a whole number of nominal gaps (the gap between two probes of one address when "
             f"everything keeps up: {nominal_gap('tablewarden'):.1f} s for tablewarden, the first 300 ms poll after "
             f"more than {INTERVAL} s; {INTERVAL} s for HAProxy), and the expected probes are N x window / nominal "
             "gap. Memory is peak resident (VmHWM) of the checker, plus the private memory of its command runner, divided by N. Gaps: between successive probe starts of one address "
             f"as the server saw them, against {INTERVAL} s + 0.3 s. pfctl CPU is the reaped children's utime+stime.",
             "",
             "| checker | probe | N | probes made | CPU/probe (us) | CPU % | KiB/address | threads | "
             "pfctl/s | pfctl CPU each (ms) | gap median (s) | gap p99 (s) | first probe (s) |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        tw = r["checker"] == "tablewarden"
        lines.append(
            f"| {r['checker']} | {r['kind']} | {r['n']} | {r['probes']}/{r['expected']:.0f} ({r['share']:.1%}) | "
            f"{r['cpu_per_probe_us']:.1f} | {r['cpu_pct']:.1f} | {r['kib_per_addr']:.1f} | {r['threads']} | "
            + (f"{r['pfctl_per_s']:.1f} | {r['pfctl_cpu_ms_each']:.2f} | " if tw else "- | - | ")
            + f"{r['gap_median']:.3f} | {r['gap_p99']:.3f} | " + (f"{r['first_probe_s']:.3f} |" if tw else "- |"))
    lines += ["", "Ratios (same run). A probe's floors: the network floor of its type ((a) for tcp, (b) for http); "
              "for tablewarden also the start floor times its pfctl starts per probe.", "",
              "| probe | N | CPU per probe: tablewarden / HAProxy | tablewarden / its floors | HAProxy / network floor | "
              "(tablewarden - start floor) / HAProxy | memory per address: tablewarden / HAProxy |",
              "|---|---|---|---|---|---|---|"]
    for row in ratio_rows(results, args, floor_us, floors):
        lines.append("| " + " | ".join(row) + " |")
    for n in args.sizes:
        tcp, http = by.get(("tablewarden", "tcp", n)), by.get(("tablewarden", "http", n))
        if tcp and http:
            lines += ["", f"tablewarden at N={n}: http / tcp CPU per probe "
                          f"{http['cpu_per_probe_us']:.1f} / {tcp['cpu_per_probe_us']:.1f} = "
                          f"{http['cpu_per_probe_us'] / tcp['cpu_per_probe_us']:.2f}."]
    if decode_s is not None:
        lines += ["", f"Reading, decoding and validating a configuration of 10,000 groups (two addresses and two "
                      f"tables each), from the process start to the first \"Checking group\" line: "
                      f"{decode_s * 1e3:.0f} ms (best of 3)."]
    lines += ["", "![CPU per probe and memory per address](results.png)", ""]
    # The run goes above the sections of the runs before it, which stay as they were.
    path = os.path.join(out_dir, "RESULTS.md")
    title = "# Benchmark results"
    older = ""
    if os.path.exists(path):
        with open(path) as f:
            older = f.read()
        if older.startswith(title):
            older = older[len(title):].lstrip("\n")
    with open(path, "w") as f:
        f.write(title + "\n\n" + "\n".join(lines) + ("\n" + older if older else ""))
    return by


def plot(results, args, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(11, 4.5))
    for checker, style in (("tablewarden", "-o"), ("haproxy", "--s")):
        for kind in args.kinds:
            rs = sorted((r for r in results if r["checker"] == checker and r["kind"] == kind), key=lambda r: r["n"])
            if not rs:
                continue
            ns = [r["n"] for r in rs]
            ax1.plot(ns, [r["cpu_per_probe_us"] for r in rs], style, label=f"{checker} {kind}")
            ax2.plot(ns, [r["kib_per_addr"] for r in rs], style, label=f"{checker} {kind}")
    for ax, title in ((ax1, "CPU per probe (us)"), (ax2, "peak resident memory per address (KiB)")):
        ax.set_xscale("log")
        ax.set_xlabel("N addresses")
        ax.set_title(title)
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "results.png"), dpi=100)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--binary", default=os.path.join(ROOT, "build-bench", "tablewarden"))
    p.add_argument("--sizes", default="100,1000,5000")
    p.add_argument("--kinds", default="tcp,http")
    p.add_argument("--checkers", default="tablewarden,haproxy")
    p.add_argument("--warmup", type=float, default=10)
    p.add_argument("--duration", type=float, default=60)
    p.add_argument("--out", default=HERE, help="where RESULTS.md and results.png go")
    p.add_argument("--no-decode", action="store_true", help="skip timing the 10,000-group decode")
    p.add_argument("--backend", help="run this table backend (tablewarden-nft) as pfctl, on real nftables sets in the "
                   "namespace, instead of the static stand-in; its starts are counted as one per probe")
    args = p.parse_args()
    args.command_line = [os.path.relpath(sys.argv[0], os.getcwd()), *sys.argv[1:]]
    args.sizes = [int(x) for x in args.sizes.split(",")]
    args.kinds = args.kinds.split(",")
    args.checkers = args.checkers.split(",")
    if os.geteuid() != 0:
        sys.exit("run as root: it needs a network namespace")
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no executable at {args.binary}; build it first (see README.md)")
    ensure_packages()
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    started = datetime.datetime.now(datetime.timezone.utc)
    fuzz = subprocess.run(["pgrep", "-f", "fuzz"], capture_output=True, text=True).stdout.split()
    fuzzers = f"yes ({len(fuzz)} processes)" if fuzz else "none"

    work = tempfile.mkdtemp(prefix="twbench.")
    setup_netns()
    bindir, counter = build_standin(work)
    env = dict(os.environ, PATH=f"{bindir}:/usr/sbin:/usr/bin:/sbin:/bin")
    if os.environ.get("TWBENCH_NO_PFCTL"):
        # Diagnostic aid: no pfctl anywhere on PATH, so the cost of starting it drops out.
        env["PATH"] = "/nonexistent"
    for var in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(var, None)
    results = []
    servers = []
    try:
        floor_us = start_floor(work, bindir)
        log(f"start floor: {floor_us:.1f} us per posix_spawn and wait")
        decode_s = None if args.no_decode else time_decode(args.binary, work, env)
        if decode_s is not None:
            log(f"decode and validate 10,000 groups: {decode_s * 1e3:.0f} ms")
        floors = {}
        for n in args.sizes:
            servers, logs = start_servers(work, n)
            floors[n] = network_floors(work, n)
            log(f"network floors N={n}: connect and close {floors[n]['tcp']:.1f} us, "
                f"connect, request, response and close {floors[n]['http']:.1f} us")
            time.sleep(1.5)  # the servers' logs of the floors' probes are flushed before any window
            if args.backend:
                make_sets(n, args.backend, bindir)
            for kind in args.kinds:
                cfg_tw = os.path.join(work, f"tw-{kind}-{n}.yaml")
                cfg_ha = os.path.join(work, f"ha-{kind}-{n}.cfg")
                tablewarden_config(cfg_tw, n, kind)
                haproxy_config(cfg_ha, n, kind)
                cmds = {"tablewarden": [args.binary, "-f", cfg_tw], "haproxy": ["haproxy", "-db", "-f", cfg_ha]}
                for checker in args.checkers:
                    results.append(measure(checker, cmds[checker], env, n, kind, logs,
                                           counter if checker == "tablewarden" and not args.backend else None,
                                           args.warmup,
                                           args.duration, work, os.path.join(work, f"{checker}-{kind}-{n}.log")))
                    time.sleep(2)
            for proc in servers:
                stop(proc, signal.SIGQUIT if proc is servers[0] else signal.SIGTERM)
            servers = []
    finally:
        for proc in servers:
            stop(proc, signal.SIGKILL)
        subprocess.run(["ip", "netns", "del", NETNS], stderr=subprocess.DEVNULL)
    os.makedirs(args.out, exist_ok=True)
    write_results(results, args, decode_s, args.out, started, fuzzers, floor_us, floors)
    plot(results, args, args.out)
    for row in ratio_rows(results, args, floor_us, floors):
        log(f"{row[0]} N={row[1]}: CPU per probe tablewarden/HAProxy {row[2]}; tablewarden/floors {row[3]}; "
            f"HAProxy/network floor {row[4]}; memory {row[6]}")
    log(f"wrote {os.path.join(args.out, 'RESULTS.md')}; work files in {work}")
    if os.environ.get("TWBENCH_KEEP") is None:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
