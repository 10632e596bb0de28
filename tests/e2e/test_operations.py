"""What an operator installs and runs: the systemd unit, the manual pages, `cmake --install`, and
the nftables backend tablewarden-nft against real nftables in a network namespace."""
import ipaddress
import json
import os
import re
import select
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import binary, closed_port, write_config

ROOT = Path(__file__).resolve().parents[2]
UNIT = ROOT / "contrib" / "tablewarden.service"
PAGES = [ROOT / "man" / "tablewarden.8", ROOT / "man" / "tablewarden.yaml.5", ROOT / "man" / "tablewarden-nft.8"]
USAGE = "tablewarden-nft: usage: pfctl -t TABLE -T add|del ADDRESS\n"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def need(program):
    if shutil.which(program, path=SYSTEM_PATH) is None:
        pytest.skip(f"{program} is not installed (contrib/install-deps.sh installs it)")


def backend():
    path = os.environ.get("TABLEWARDEN_NFT_BIN")
    if not path:
        pytest.skip("TABLEWARDEN_NFT_BIN is not set")
    return path


# --- the systemd unit -------------------------------------------------------------------------

def unit_settings(text):
    """Section -> key -> list of values, in file order."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = settings.setdefault(line.strip("[]"), {})
            continue
        key, _, value = line.partition("=")
        section.setdefault(key, []).append(value)
    return settings


def test_unit_runs_the_installed_binary_confined_and_stops_it_with_sigint():
    service = unit_settings(UNIT.read_text())["Service"]
    expected = {
        "ExecStart": ["/usr/local/sbin/tablewarden -f /usr/local/etc/tablewarden.yaml"],
        "KillSignal": ["SIGINT"],
        "Restart": ["on-failure"],
        "StandardError": ["journal"],
        "NoNewPrivileges": ["yes"],
        "ProtectSystem": ["strict"],
        "ProtectHome": ["yes"],
        "PrivateTmp": ["yes"],
        "CapabilityBoundingSet": ["CAP_NET_ADMIN"],
        "AmbientCapabilities": ["CAP_NET_ADMIN"],
    }
    assert {k: service.get(k) for k in expected} == expected
    assert service["RestrictAddressFamilies"][0].split() == ["AF_INET", "AF_INET6", "AF_UNIX", "AF_NETLINK"]
    assert "User" not in service  # root, held to the bounding set above


def test_systemd_analyze_verify_accepts_the_unit(tmp_path):
    need("systemd-analyze")
    # verify insists that ExecStart exists: a copy points at the binary just built.
    unit = tmp_path / "tablewarden.service"
    unit.write_text(UNIT.read_text().replace("/usr/local/sbin/tablewarden", binary()))
    env = dict(os.environ, PATH=SYSTEM_PATH)
    args = ["systemd-analyze", "verify"]
    if shutil.which("man", path=SYSTEM_PATH):
        # Documentation= must name pages that man finds: ours, in a manual tree of their own.
        for page in PAGES:
            section = tmp_path / "man" / f"man{page.suffix[1:]}"
            section.mkdir(parents=True, exist_ok=True)
            shutil.copy(page, section)
        env["MANPATH"] = str(tmp_path / "man")
    else:
        args.append("--man=no")
    done = subprocess.run(args + [str(unit)], capture_output=True, text=True, timeout=120, env=env)
    # verify exits 0 on directives it ignores, but it names the file when it does.
    complaints = [l for l in (done.stdout + done.stderr).splitlines() if "tablewarden" in l]
    assert done.returncode == 0 and complaints == [], done.stdout + done.stderr


# --- the manual pages --------------------------------------------------------------------------

@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_manual_page_is_clean_under_mandoc_lint(page):
    need("mandoc")
    done = subprocess.run(["mandoc", "-T", "lint", str(page)], capture_output=True, text=True, timeout=60)
    # Whether other pages are found depends on what this machine has installed; ours are
    # checked against the source tree instead.
    messages = [l for l in done.stdout.splitlines() if "referenced manual not found" not in l]
    assert messages == []
    for name, section in re.findall(r"^\.Xr (tablewarden\S*) (\d)", page.read_text(), re.M):
        assert (ROOT / "man" / f"{name}.{section}").exists(), f"{name}({section})"


def literal_blocks(page, section):
    """The literal displays (.Bd -literal ... .Ed) of one section of an mdoc page."""
    text = page.read_text().split(f"\n.Sh {section}\n", 1)[1].split("\n.Sh ", 1)[0]
    return re.findall(r"^\.Bd -literal[^\n]*\n(.*?)^\.Ed$", text, re.M | re.S)


def test_documented_configurations_start_cleanly(tmp_path, service_runner, netns, pfctl):
    # The manual's examples and the installed example name documentation addresses, so the runs
    # stay in a namespace with only loopback up: every probe fails there without a packet out.
    configs = {
        "manual": "".join(literal_blocks(PAGES[1], "EXAMPLES")),
        "example": (ROOT / "examples" / "tablewarden.yaml").read_text(),
    }
    env = {k: v for k, v in pfctl.env().items() if "proxy" not in k.lower()}
    for name, text in configs.items():
        groups = re.findall(r"^([A-Za-z_]\w*):", text, re.M)
        s = service_runner(write_config(tmp_path, text, f"{name}.yaml"), prefix=netns, env=env)
        s.wait_for("^Checking group ", count=len(groups))
        s.wait_for("^Status for ")
        time.sleep(0.3)
        assert s.interrupt() == 0, name
        assert not [m for m in s.messages() if m.startswith("Configuration")], name


# --- cmake --install ---------------------------------------------------------------------------

def test_install_places_binary_pages_and_example_without_touching_the_configuration(tmp_path):
    need("cmake")
    build = Path(binary()).parent
    if not (build / "cmake_install.cmake").exists():
        pytest.skip(f"{build} is not a CMake build folder")
    dest = tmp_path / "dest"
    etc = dest / "usr/local/etc"
    etc.mkdir(parents=True)
    (etc / "tablewarden.yaml").write_text("# the operator's own\n")
    done = subprocess.run(["cmake", "--install", str(build), "--prefix", "/usr/local"], capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, DESTDIR=str(dest)))
    assert done.returncode == 0, done.stderr
    installed = {str(p.relative_to(dest)): p for p in dest.rglob("*") if p.is_file()}
    expected = {
        "usr/local/sbin/tablewarden": Path(binary()),
        "usr/local/share/man/man8/tablewarden.8": PAGES[0],
        "usr/local/share/man/man5/tablewarden.yaml.5": PAGES[1],
        "usr/local/etc/tablewarden.yaml.example": ROOT / "examples" / "tablewarden.yaml",
        "usr/local/share/tablewarden/contrib/tablewarden.service": UNIT,
        "usr/local/share/tablewarden/examples/tablewarden.nft": ROOT / "examples" / "tablewarden.nft",
        "usr/local/sbin/tablewarden-nft": Path(backend()),
        "usr/local/share/man/man8/tablewarden-nft.8": PAGES[2],
    }
    link = "usr/local/libexec/tablewarden/pfctl"
    assert set(installed) == set(expected) | {"usr/local/etc/tablewarden.yaml", link}
    for rel, source in expected.items():
        assert installed[rel].read_bytes() == source.read_bytes(), rel
    for rel in ("usr/local/sbin/tablewarden", "usr/local/sbin/tablewarden-nft"):
        assert os.access(installed[rel], os.X_OK), rel
    # Relative, so the installed tree can be moved (DESTDIR, packaging) and still point home.
    assert os.readlink(dest / link) == "../../sbin/tablewarden-nft"
    assert installed[link].resolve() == installed["usr/local/sbin/tablewarden-nft"].resolve()
    assert (etc / "tablewarden.yaml").read_text() == "# the operator's own\n"


# --- the nftables backend against real nftables in a namespace -----------------------------------

SETS = """\
add table inet tablewarden
add set inet tablewarden web_v4 { type ipv4_addr; }
add set inet tablewarden web_v6 { type ipv6_addr; }
add table ip my-filter
add set ip my-filter lb_pool_2_v4 { type ipv4_addr; }
add set inet tablewarden range_v4 { type ipv4_addr; flags interval; }
add map inet tablewarden map_v4 { type ipv4_addr : mark; }
add set inet tablewarden swapped_v6 { type ipv4_addr; }
add set inet tablewarden fixed_v4 { type ipv4_addr; flags constant; elements = { 192.0.2.1 }; }
add set inet tablewarden typed_v4 { typeof ip saddr; }
add set inet tablewarden mark_v4 { type mark; }
add set inet tablewarden quad_v6 { type ipv4_addr . ipv4_addr . ipv4_addr . ipv4_addr; }
add set inet tablewarden ether_v6 { type ether_addr . ether_addr; }
add set inet tablewarden timed_v4 { type ipv4_addr; flags timeout; timeout 30s; }
add set inet tablewarden timed_v6 { type ipv6_addr; flags timeout; timeout 30s; }
add set inet tablewarden lasting_v4 { type ipv4_addr; flags timeout; }
"""


@pytest.fixture
def nft_namespace(netns):
    """The namespace with the table inet tablewarden and its sets (web_v4 and web_v6 among them)."""
    need("nft")
    made = subprocess.run(netns + ["nft", "-f", "-"], input=SETS, capture_output=True, text=True, timeout=20)
    if made.returncode != 0:
        pytest.skip(f"nftables cannot be used in a network namespace here: {made.stderr.strip()}")
    return netns


def members(prefix, set_name, where=("inet", "tablewarden")):
    listed = subprocess.run(prefix + ["nft", "-j", "list", "set", *where, set_name],
                            capture_output=True, text=True, timeout=60, check=True)
    found = [x["set"] for x in json.loads(listed.stdout)["nftables"] if "set" in x]
    # A range (of an interval set) shows as itself, so a wrongly made one is seen.
    elems = found[0].get("elem", [])
    return {ipaddress.ip_address(e) if isinstance(e, str) else json.dumps(e, sort_keys=True) for e in elems}


def run_backend(prefix, *args, env=None, tracer=()):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("TABLEWARDEN_NFT_")}
    clean.update(env or {})
    if "strace" in tracer and "ASAN_OPTIONS" in clean:
        # LeakSanitizer cannot run under ptrace; the other tests look for leaks.
        clean["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.run(prefix + list(tracer) + [backend(), *args], capture_output=True, text=True, timeout=60,
                          env=clean)


def test_backend_changes_real_sets_idempotently_both_ways(nft_namespace):
    ns = nft_namespace
    ip = ipaddress.ip_address
    v4, v6 = ip("192.0.2.10"), ip("2001:db8::10")
    mapped4, tail, compat = ip("192.0.2.1"), ip("1:2:3:4:5:6:192.0.2.1"), ip("::192.0.2.1")
    steps = [  # (op, address, v4 members after, v6 members after)
        ("add", "192.0.2.10", {v4}, set()),
        ("add", "192.0.2.10", {v4}, set()),  # already there
        ("add", "2001:DB8::10", {v4}, {v6}),
        ("add", "2001:db8::10", {v4}, {v6}),
        # an IPv4-mapped address is reached over IPv4: it is the IPv4 address, in the _v4 set
        ("add", "::ffff:192.0.2.1", {v4, mapped4}, {v6}),
        ("add", "::FFFF:c000:201", {v4, mapped4}, {v6}),
        ("add", "1:2:3:4:5:6:192.0.2.1", {v4, mapped4}, {v6, tail}),
        ("add", "::192.0.2.1", {v4, mapped4}, {v6, tail, compat}),  # not mapped: an IPv6 address
        ("del", "192.0.2.10", {mapped4}, {v6, tail, compat}),
        ("del", "192.0.2.10", {mapped4}, {v6, tail, compat}),  # absent
        ("del", "2001:db8::10", {mapped4}, {tail, compat}),
        ("del", "2001:db8::10", {mapped4}, {tail, compat}),
        ("del", "::ffff:192.0.2.1", set(), {tail, compat}),
        ("add", "::ffff:192.0.2.1", {mapped4}, {tail, compat}),
        ("del", "192.0.2.1", set(), {tail, compat}),  # the same address, either way written
        ("del", "192.0.2.99", set(), {tail, compat}),  # never there
    ]
    for op, address, after_v4, after_v6 in steps:
        done = run_backend(ns, "-t", "web", "-T", op, address)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", ""), (op, address)
        assert (members(ns, "web_v4"), members(ns, "web_v6")) == (after_v4, after_v6), (op, address)
    # The other table, through the two settings.
    custom = {"TABLEWARDEN_NFT_FAMILY": "ip", "TABLEWARDEN_NFT_TABLE": "my-filter"}
    for op, after in (("add", {ip("198.51.100.7")}), ("del", set())):
        done = run_backend(ns, "-t", "lb_pool_2", "-T", op, "198.51.100.7", env=custom)
        assert (done.returncode, done.stderr) == (0, ""), op
        assert members(ns, "lb_pool_2_v4", ("ip", "my-filter")) == after, op
    assert members(ns, "web_v4") == set()
    # A set made with typeof has the address type too.
    for op, after in (("add", {ip("192.0.2.7")}), ("del", set())):
        done = run_backend(ns, "-t", "typed", "-T", op, "::ffff:192.0.2.7")
        assert (done.returncode, done.stderr) == (0, ""), op
        assert members(ns, "typed_v4") == after, op


def expiries(prefix, set_name):
    """The elements of a set with timeouts and the seconds each has left (None: it never expires),
    as `nft list set` shows them."""
    listed = subprocess.run(prefix + ["nft", "list", "set", "inet", "tablewarden", set_name],
                            capture_output=True, text=True, timeout=60, check=True).stdout
    inner = re.search(r"elements = \{(.*?)\}", listed, re.S)
    found = {}
    for part in (inner.group(1).split(",") if inner else []):
        words = part.split()
        left = None
        if "expires" in words:
            # nft writes 59m59s908ms, or 1h when not a millisecond has gone.
            m = re.fullmatch(r"(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?(?:(\d+)ms)?", words[words.index("expires") + 1])
            left = (int(m.group(1) or 0) * 3600 + int(m.group(2) or 0) * 60 + int(m.group(3) or 0) +
                    int(m.group(4) or 0) / 1000)
        found[ipaddress.ip_address(words[0])] = left
    return found


def test_backend_add_starts_the_timeout_of_a_set_with_timeouts_again(nft_namespace):
    # Each add of an address that is already there gives it the set's whole timeout again, so a
    # healthy address never drops out, and one the service stops adding does after the timeout.
    ns = nft_namespace
    ip = ipaddress.ip_address
    for set_name, address, element in [("timed_v4", "192.0.2.10", ip("192.0.2.10")),
                                       ("timed_v4", "::ffff:192.0.2.11", ip("192.0.2.11")),
                                       ("timed_v6", "2001:db8::10", ip("2001:db8::10"))]:
        done = run_backend(ns, "-t", "timed", "-T", "add", address)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", ""), address
        left = expiries(ns, set_name)[element]
        assert 28 < left <= 30, (address, left)
    time.sleep(2.5)
    for set_name, address, element in [("timed_v4", "192.0.2.10", ip("192.0.2.10")),
                                       ("timed_v4", "::ffff:192.0.2.11", ip("192.0.2.11")),
                                       ("timed_v6", "2001:db8::10", ip("2001:db8::10"))]:
        assert expiries(ns, set_name)[element] < 28, address
        done = run_backend(ns, "-t", "timed", "-T", "add", address)
        assert (done.returncode, done.stderr) == (0, ""), address
        left = expiries(ns, set_name)[element]
        assert 29 < left <= 30, (address, left)  # started again, not left to run out
    assert set(expiries(ns, "timed_v4")) == {ip("192.0.2.10"), ip("192.0.2.11")}
    # An element the operator gave a timeout of its own takes the set's on the next add.
    subprocess.run(ns + ["nft", "add", "element", "inet", "tablewarden", "timed_v6", "{ 2001:db8::20 timeout 1h }"],
                   check=True, timeout=20)
    assert expiries(ns, "timed_v6")[ip("2001:db8::20")] > 3000
    done = run_backend(ns, "-t", "timed", "-T", "add", "2001:db8::20")
    assert (done.returncode, done.stderr) == (0, "")
    assert 29 < expiries(ns, "timed_v6")[ip("2001:db8::20")] <= 30
    # Deletes are as in any set, present or absent.
    for op, address in [("del", "192.0.2.10"), ("del", "192.0.2.10"), ("del", "2001:db8::10"),
                        ("del", "2001:db8::99")]:
        done = run_backend(ns, "-t", "timed", "-T", op, address)
        assert (done.returncode, done.stderr) == (0, ""), (op, address)
    assert set(expiries(ns, "timed_v4")) == {ip("192.0.2.11")}
    assert set(expiries(ns, "timed_v6")) == {ip("2001:db8::20")}
    # A set with the timeout flag but no timeout of its own: its elements never expire.
    for _ in range(2):
        done = run_backend(ns, "-t", "lasting", "-T", "add", "192.0.2.12")
        assert (done.returncode, done.stderr) == (0, "")
        assert expiries(ns, "lasting_v4") == {ip("192.0.2.12"): None}


def test_backend_cost_does_not_depend_on_a_set_of_100000_elements(nft_namespace):
    # The 10.x addresses are only elements of a set in the test's own namespace: nothing connects.
    ns = nft_namespace
    elements = ", ".join(f"10.{i >> 16}.{(i >> 8) & 255}.{i & 255}" for i in range(100_000))
    subprocess.run(ns + ["nft", "-f", "-"], input=f"add element inet tablewarden web_v4 {{ {elements} }}\n",
                   check=True, timeout=120, capture_output=True, text=True)

    def holds(address):
        return subprocess.run(ns + ["nft", "get", "element", "inet", "tablewarden", "web_v4", f"{{ {address} }}"],
                              capture_output=True, timeout=60).returncode == 0

    for op, address, present in [("add", "192.0.2.50", True), ("add", "192.0.2.50", True),
                                 ("del", "10.1.134.159", False), ("del", "10.1.134.159", False),
                                 ("del", "192.0.2.50", False)]:
        done = run_backend(ns, "-t", "web", "-T", op, address)
        assert (done.returncode, done.stderr) == (0, ""), (op, address)
        assert holds(address) == present, (op, address)
    assert holds("10.0.0.0") and holds("10.1.134.158")
    assert len(members(ns, "web_v4")) == 99_999


def test_backend_fails_clearly_on_missing_or_unfit_sets_and_without_privilege(nft_namespace):
    ns = nft_namespace
    create = "nft add table {f} {t} && nft add set {f} {t} {s} '{{ type {ty}; }}'"
    cases = [  # (table, op, address, settings, prefix, words of the message)
        ("nosuch", "add", "192.0.2.1", {}, [],
         ['"inet tablewarden nosuch_v4"', "does not exist",
          create.format(f="inet", t="tablewarden", s="nosuch_v4", ty="ipv4_addr")]),
        ("nosuch", "del", "2001:db8::1", {}, [],
         ['"inet tablewarden nosuch_v6"', "does not exist",
          create.format(f="inet", t="tablewarden", s="nosuch_v6", ty="ipv6_addr")]),
        ("web", "add", "192.0.2.1", {"TABLEWARDEN_NFT_TABLE": "absent"}, [],
         ["does not exist", create.format(f="inet", t="absent", s="web_v4", ty="ipv4_addr")]),
        ("web", "del", "192.0.2.1", {"TABLEWARDEN_NFT_FAMILY": "ip6"}, [],
         ["does not exist", create.format(f="ip6", t="tablewarden", s="web_v4", ty="ipv4_addr")]),
        # A lone address in an interval set would be the start of a range up to 255.255.255.255.
        ("range", "add", "192.0.2.1", {}, [], ["interval flag", "plain set"]),
        ("range", "del", "192.0.2.1", {}, [], ["interval flag"]),
        ("map", "add", "192.0.2.1", {}, [], ["is a map"]),
        ("swapped", "add", "2001:db8::1", {}, [], ["not IPv6 addresses", "type ipv6_addr"]),
        ("fixed", "add", "192.0.2.2", {}, [], ["constant flag"]),
        # Keys of the address's length but of another type: told apart by their type.
        ("mark", "add", "192.0.2.1", {}, [], ["not IPv4 addresses", "type ipv4_addr"]),
        ("mark", "del", "::ffff:192.0.2.1", {}, [], ["not IPv4 addresses"]),
        ("quad", "add", "2001:db8::1", {}, [], ["not IPv6 addresses", "type ipv6_addr"]),
        ("ether", "add", "2001:db8::1", {}, [], ["not IPv6 addresses"]),
        ("ether", "del", "2001:db8::1", {}, [], ["not IPv6 addresses"]),
        ("web", "add", "192.0.2.1", {}, ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"],
         ["no permission", "CAP_NET_ADMIN"]),
    ]
    for table, op, address, settings, prefix, words in cases:
        done = run_backend(ns, "-t", table, "-T", op, address, env=settings, tracer=prefix)
        lines = done.stderr.splitlines()
        assert done.returncode == 1 and len(lines) == 1 and done.stdout == "", (table, op, done.stderr)
        assert lines[0].startswith("tablewarden-nft: ") and all(w in lines[0] for w in words), (table, lines[0])
    assert members(ns, "range_v4") == set() and members(ns, "web_v4") == set()
    assert members(ns, "fixed_v4") == {ipaddress.ip_address("192.0.2.1")}
    assert members(ns, "mark_v4") == members(ns, "quad_v6") == members(ns, "ether_v6") == set()


def test_backend_refuses_bad_command_lines_and_values_before_any_netlink(nft_namespace, tmp_path):
    need("strace")
    bad_command_lines = [
        [], ["-t", "web"], ["-t", "web", "-T", "add"], ["-t", "web", "-T", "add", "192.0.2.1", "extra"],
        ["-T", "add", "-t", "web", "192.0.2.1"], ["-t", "web", "-T", "flush", "192.0.2.1"],
        ["-t", "web", "-T", "ADD", "192.0.2.1"], ["-t", "web", "-T", "show", "-v"], ["-s", "web", "-T", "add", "192.0.2.1"],
        ["-h"], ["-tweb", "-T", "add", "192.0.2.1", "x"],
    ]
    bad_tables = ["", "web-up", "web up", "web;flush", "1web", "web\n", "w\u00e9b", "web}", "-T", "a" * 253]
    bad_addresses = [
        "", "192.0.2.256", "010.0.0.1", "192.0.2", "192.0.2.1.5", "192.0.2.1/24", "192.0.2.1:80",
        "-192.0.2.1", "192.0.2.1\n", " 192.0.2.1", "192.0.2.1 }; flush ruleset; add element inet t s { 192.0.2.2",
        "fe80::1%eth0", "1::2::3", ":::", ":1::", "1::2:", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
        "12345::1", "1:2:3:4:5:6:7:192.0.2.1", "::ffff:192.0.2.256", "[::1]", "::g", "server1",
        "host.example.org", "*", "0x7f.1", "127.1",
    ]
    cases = [(args, {}, 2, "usage: pfctl -t TABLE -T add|del ADDRESS") for args in bad_command_lines]
    cases += [(["-t", t, "-T", "add", "192.0.2.1"], {}, 1, "invalid table name") for t in bad_tables]
    cases += [(["-t", "web", "-T", "del", a], {}, 1, "invalid address") for a in bad_addresses]
    cases += [(["-t", "web", "-T", "add", "192.0.2.1"], {"TABLEWARDEN_NFT_FAMILY": f}, 1,
               "invalid TABLEWARDEN_NFT_FAMILY") for f in ["inet filter", "INET", "ip;", "ip6 ", "ipv4"]]
    cases += [(["-t", "web", "-T", "add", "192.0.2.1"], {"TABLEWARDEN_NFT_TABLE": t}, 1,
               "invalid TABLEWARDEN_NFT_TABLE") for t in ["a b", "1t", "t}", "-t", "t;flush ruleset", "t" * 256]]
    trace = tmp_path / "trace"
    for args, env, status, message in cases:
        # Every socket the backend makes shows in the trace; a netlink one would be a request sent.
        done = run_backend(nft_namespace, *args, env=env,
                           tracer=["strace", "-f", "-qq", "-e", "trace=socket,sendto,sendmsg", "-o", str(trace)])
        assert done.returncode == status, (args, env, done.stderr)
        assert done.stderr.startswith(f"tablewarden-nft: {message}") and done.stderr.count("\n") == 1, (args, env)
        assert "AF_NETLINK" not in trace.read_text(), (args, env)
    # The quoted value cannot break the line or smuggle bytes into a log.
    done = run_backend(nft_namespace, "-t", "web", "-T", "add", "1.2.3.4\nforged: \x1b[1m")
    assert done.stderr == 'tablewarden-nft: invalid address "1.2.3.4\\x0aforged: \\x1b[1m": ' \
                          "not a literal IPv4 or IPv6 address\n"
    assert members(nft_namespace, "web_v4") == set()


SYSLOG_LINE = r"<27>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d tablewarden-nft\[(\d+)\]: (.*)"


def test_backend_failure_reason_goes_to_the_system_log(nft_namespace, tmp_path):
    # The backend runs in a mount namespace of its own where /dev is a folder holding only a
    # datagram socket named log, the stand-in for the system log.
    need("unshare")
    import socket
    dev = tmp_path / "dev"
    dev.mkdir()
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(str(dev / "log"))
    log.settimeout(5)
    try:
        def call(*args):
            script = f'mount --bind "$1" /dev && shift && exec "$@"'
            return subprocess.run(nft_namespace + ["unshare", "-m", "sh", "-c", script, "sh", str(dev), backend(),
                                                   *args], capture_output=True, text=True, timeout=60,
                                  env={k: v for k, v in os.environ.items() if not k.startswith("TABLEWARDEN_NFT_")})

        for args, status in [(["-t", "nosuch", "-T", "add", "192.0.2.1"], 1),
                             (["-t", "web", "-T", "add", "not-an-address"], 1),
                             (["-t", "web"], 2)]:
            done = call(*args)
            assert done.returncode == status, done.stderr
            got = re.fullmatch(SYSLOG_LINE, log.recv(4096).decode())
            assert got, args
            assert "tablewarden-nft: " + got.group(2) + "\n" == done.stderr, args
        # A success says nothing anywhere.
        done = call("-t", "web", "-T", "add", "192.0.2.1")
        assert (done.returncode, done.stderr) == (0, "")
        log.settimeout(0.5)
        with pytest.raises(socket.timeout):
            log.recv(4096)
    finally:
        log.close()


def unit_confinement():
    """A command prefix that holds the service to the unit's capabilities, without new privileges.
    Run as root here rather than as the unit's own user, it may also leave root."""
    if shutil.which("setpriv", path=SYSTEM_PATH) is None:
        return []
    caps = unit_settings(UNIT.read_text())["Service"]["CapabilityBoundingSet"][0].split()
    caps += ["CAP_SETUID", "CAP_SETGID"]
    bounding = ",".join(["-all"] + ["+" + c.lower().removeprefix("cap_") for c in caps])
    return ["setpriv", "--bounding-set", bounding, "--no-new-privs", "--"]


def test_installed_backend_keeps_a_real_set_in_step_with_a_server_that_goes_and_comes_back(
        tmp_path, nft_namespace, service_runner):
    # The installed tree, with its pfctl link first in PATH as the systemd unit has it; the
    # service and the backend run with the capabilities the unit leaves them.
    need("cmake")
    build = Path(binary()).parent
    if not (build / "cmake_install.cmake").exists():
        pytest.skip(f"{build} is not a CMake build folder")
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    ns = nft_namespace
    subprocess.run(ns + ["nft", "add", "element", "inet", "tablewarden", "web_v4", "{ 127.0.0.2 }"], check=True,
                   timeout=20)
    server = ("import socket, sys, time\n"
              "s = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "s.bind(('127.0.0.1', int(sys.argv[1])))\ns.listen(16)\n"
              "print(s.getsockname()[1], flush=True)\ntime.sleep(60)\n")
    up = ipaddress.ip_address("127.0.0.1")
    listeners = []

    def start_listener(port):
        p = subprocess.Popen(ns + ["python3", "-c", server, str(port)], stdout=subprocess.PIPE, text=True)
        listeners.append(p)
        ready, _, _ = select.select([p.stdout], [], [], 20)
        assert ready, "the listener in the namespace did not start"
        return p, int(p.stdout.readline())

    def wait_members(expected, timeout=15):
        deadline = time.monotonic() + timeout
        while members(ns, "web_v4") != expected and time.monotonic() < deadline:
            time.sleep(0.2)
        assert members(ns, "web_v4") == expected

    try:
        listener, port = start_listener(0)
        conf = write_config(tmp_path, f"""\
up:
  tables: [web]
  hosts: [127.0.0.1]
  check: {{type: tcp, port: {port}, interval: 1}}
down:
  tables: [web]
  hosts: [127.0.0.2]
  check: {{type: tcp, port: {closed_port()}, interval: 1}}
""")
        env = dict(os.environ, PATH=f"{prefix / 'libexec' / 'tablewarden'}:{SYSTEM_PATH}")
        s = service_runner(conf, prefix=ns + unit_confinement(), env=env)
        s.wait_for(r"^Status for  127\.0\.0\.2 is 1 in group down$")
        wait_members({up})
        listener.kill()
        listener.wait(timeout=10)
        s.wait_for(r"^Status for  127\.0\.0\.1 is 1 in group up$")
        wait_members(set())
        start_listener(port)
        wait_members({up})
        assert s.interrupt() == 0
        assert not [m for m in s.messages() if m.startswith("Unable to run command")]
    finally:
        for p in listeners:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
