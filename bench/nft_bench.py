#!/usr/bin/python3
"""Cost of one pfctl call on Linux: the nftables backend against `nft add element` and static
no-op programs (linked with musl, the floor of a program's start, and with the GNU C library;
for reference, a dynamically linked one too), each started COUNT times by spawn_driver.c (posix_spawn and wait, children's CPU
from getrusage) in ROUNDS rounds in which the programs take turns, in a network namespace of its own with real sets holding 1, 1,000 and 100,000
elements. Runs as root; prints a Markdown table for RESULTS.md.

    bench/nft_bench.py --backend build/src/nft/tablewarden-nft [--before OTHER-BUILD]

--before adds another build of the backend (the one before a change) to the same run, so the
two are compared minutes apart on the same machine.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NETNS = "twnftbench"
SIZES = (1, 1000, 100_000)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def in_ns(cmd):
    return ["ip", "netns", "exec", NETNS, *cmd]


def fill(size):
    """The sets bench_v4 and bench_v6, made anew with `size` elements each (none of them the
    addresses the programs change)."""
    v4 = ", ".join(f"10.{i >> 16}.{(i >> 8) & 255}.{i & 255}" for i in range(size))
    v6 = ", ".join(f"fd00::{i >> 16:x}:{i & 0xffff:x}" for i in range(size))
    script = ("flush ruleset\nadd table inet tablewarden\n"
              "add set inet tablewarden bench_v4 { type ipv4_addr; }\n"
              "add set inet tablewarden bench_v6 { type ipv6_addr; }\n"
              f"add element inet tablewarden bench_v4 {{ {v4} }}\n"
              f"add element inet tablewarden bench_v6 {{ {v6} }}\n")
    run(in_ns(["nft", "-f", "-"]), input=script, text=True, timeout=300)


def measure(driver, count, commands):
    args = [driver, str(count)]
    for i, cmd in enumerate(commands):
        args += (["::"] if i else []) + cmd
    out = run(in_ns(args), capture_output=True, text=True, timeout=1800).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--backend", default=os.path.join(ROOT, "build", "src", "nft", "tablewarden-nft"))
    parser.add_argument("--before", help="another build of the backend, measured in the same run")
    parser.add_argument("--count", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=5, help="rounds the calls of each program are spread over")
    opts = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("nft_bench.py needs root (network namespace, nftables)")
    backend = os.path.abspath(opts.backend)
    nft = "/usr/sbin/nft"

    with tempfile.TemporaryDirectory() as tmp:
        driver = os.path.join(tmp, "spawn_driver")
        noop = os.path.join(tmp, "noop")
        run(["gcc", "-O2", "-Wall", "-o", driver, os.path.join(HERE, "spawn_driver.c")])
        with open(noop + ".c", "w") as f:
            f.write("int main(void) { return 0; }\n")
        run(["gcc", "-O2", "-static", "-o", noop, noop + ".c"])
        # The cheapest start a C program has: musl's static start-up (Debian's musl-tools).
        run(["musl-gcc", "-O2", "-static", "-o", noop + "-musl", noop + ".c"])
        # For reference: what the dynamic loader and the C library alone cost a start.
        run(["gcc", "-O2", "-o", noop + "-dynamic", noop + ".c"])

        subprocess.run(["ip", "netns", "del", NETNS], stderr=subprocess.DEVNULL)
        run(["ip", "netns", "add", NETNS])
        rows = []
        try:
            run(in_ns(["ip", "link", "set", "lo", "up"]))
            env_note = {k: v for k, v in os.environ.items() if k.startswith("TABLEWARDEN_NFT_")}
            if env_note:
                sys.exit(f"unset {', '.join(env_note)} first")
            def backend_calls(path):
                return [[path, "-t", "bench", "-T", "add", "192.0.2.1"],
                        [path, "-t", "bench", "-T", "add", "2001:db8::1"],
                        [path, "-t", "bench", "-T", "del", "192.0.2.1"],
                        [path, "-t", "bench", "-T", "del", "2001:db8::1"]]

            programs = {
                "tablewarden-nft": backend_calls(backend),
                **({"tablewarden-nft (before)": backend_calls(os.path.abspath(opts.before))} if opts.before else {}),
                "nft add element": [[nft, "add", "element", "inet", "tablewarden", "bench_v4", "{ 192.0.2.1 }"],
                                    [nft, "add", "element", "inet", "tablewarden", "bench_v6", "{ 2001:db8::1 }"]],
                "static no-op (musl)": [[noop + "-musl"]],
                "static no-op": [[noop]],
                "dynamic no-op": [[noop + "-dynamic"]],
            }
            # The programs take turns in rounds, so that a change of load on a shared machine falls
            # on all of them alike rather than on whichever ran last.
            per_round = -(-opts.count // opts.rounds)
            for size in SIZES:
                fill(size)
                totals = {name: [] for name in programs}
                for _ in range(opts.rounds):
                    for name, commands in programs.items():
                        r = measure(driver, per_round, commands)
                        if r["failures"]:
                            sys.exit(f"{name}: {r['failures']} of {per_round} calls failed")
                        totals[name].append(r)
                        print(f"{size:>7} {name:<24} {json.dumps(r)}", file=sys.stderr, flush=True)
                for name, parts in totals.items():
                    r = {k: sum(p[k] for p in parts) / len(parts) for k in ("cpu_us", "user_us", "sys_us", "wall_us")}
                    r["calls"] = sum(p["calls"] for p in parts)
                    rows.append((size, name, r))
        finally:
            subprocess.run(["ip", "netns", "del", NETNS], stderr=subprocess.DEVNULL)

    print("| set size | program | calls | CPU per call (us) | user (us) | system (us) | wall per call (us) "
          "| CPU / musl no-op | CPU / glibc no-op |")
    print("|---|---|---|---|---|---|---|---|---|")
    for size, name, r in rows:
        def cpu_of(program):
            return next(x[2]["cpu_us"] for x in rows if x[0] == size and x[1] == program)
        print(f"| {size:,} | {name} | {r['calls']} | {r['cpu_us']:.0f} | {r['user_us']:.0f} | "
              f"{r['sys_us']:.0f} | {r['wall_us']:.0f} | {r['cpu_us'] / cpu_of('static no-op (musl)'):.2f} | "
              f"{r['cpu_us'] / cpu_of('static no-op'):.2f} |")


if __name__ == "__main__":
    main()
