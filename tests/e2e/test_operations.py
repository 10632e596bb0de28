"""What an operator installs and runs: the systemd unit, the manual pages, `cmake --install`, and
the nftables pfctl adapter (against a stand-in nft, and against real nftables in a namespace)."""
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
ADAPTER = ROOT / "contrib" / "nftables" / "pfctl"
UNIT = ROOT / "contrib" / "tablewarden.service"
PAGES = [ROOT / "man" / "tablewarden.8", ROOT / "man" / "tablewarden.yaml.5"]
USAGE = "usage: pfctl -t TABLE -T add|del ADDRESS\n"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def need(program):
    if shutil.which(program, path=SYSTEM_PATH) is None:
        pytest.skip(f"{program} is not installed (contrib/install-deps.sh installs it)")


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
        "AmbientCapabilities": [""],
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
        "usr/local/share/tablewarden/contrib/nftables/pfctl": ADAPTER,
    }
    assert set(installed) == set(expected) | {"usr/local/etc/tablewarden.yaml"}
    for rel, source in expected.items():
        assert installed[rel].read_bytes() == source.read_bytes(), rel
    for rel in ("usr/local/sbin/tablewarden", "usr/local/share/tablewarden/contrib/nftables/pfctl"):
        assert os.access(installed[rel], os.X_OK), rel
    assert (etc / "tablewarden.yaml").read_text() == "# the operator's own\n"


# --- the nftables adapter against a stand-in nft ------------------------------------------------

NFT_STUB = """#!/usr/bin/python3
# Records each run as one JSON line; knows the sets named in NFT_STUB_SETS (comma-separated
# "family table set"); NFT_STUB_DENY makes every command fail as without privilege.
import json, os, sys
args = sys.argv[1:]
stdin = sys.stdin.read() if args == ["-f", "-"] else None
with open({log!r}, "a") as f:
    f.write(json.dumps({{"args": args, "stdin": stdin}}) + "\\n")
sets = [s.strip() for s in os.environ.get("NFT_STUB_SETS", "").split(",") if s.strip()]
if os.environ.get("NFT_STUB_DENY"):
    sys.exit("Error: Could not process rule: Operation not permitted")
if args[:3] == ["-t", "list", "set"]:
    if " ".join(args[3:]) in sets:
        sys.exit(0)
    sys.exit("Error: No such file or directory")
for line in stdin.splitlines():
    if " ".join(line.split()[2:5]) not in sets:
        sys.exit("Error: Could not process rule: No such file or directory\\n" + line)
"""

DEFAULT_SETS = "inet tablewarden web_v4, inet tablewarden web_v6"


@pytest.fixture
def nft_stub(tmp_path):
    class Stub:
        dir = tmp_path / "nftbin"
        log = tmp_path / "nft.jsonl"

        def runs(self):
            return [json.loads(l) for l in self.log.read_text().splitlines()] if self.log.exists() else []

        def adapter(self, *args, sets=DEFAULT_SETS, path=None, cwd=None, **extra):
            env = {k: v for k, v in os.environ.items() if not k.startswith(("TABLEWARDEN_NFT_", "NFT_STUB_"))}
            env.update(PATH=path or f"{self.dir}:/usr/bin:/bin", NFT_STUB_SETS=sets, **extra)
            return subprocess.run([str(ADAPTER), *args], capture_output=True, text=True, timeout=10, env=env,
                                  cwd=cwd)

    Stub.dir.mkdir()
    script = Stub.dir / "nft"
    script.write_text(NFT_STUB.format(log=str(Stub.log)))
    script.chmod(0o755)
    return Stub()


def change(op, family, table, set_name, element):
    where = f"{family} {table} {set_name}"
    text = f"add element {where} {{ {element} }}\n"
    return text if op == "add" else text + f"delete element {where} {{ {element} }}\n"


def test_adapter_sends_one_transaction_to_the_set_of_the_address_family(nft_stub):
    # A delete is an add and a delete in one transaction, so an absent address is no failure.
    custom = {"TABLEWARDEN_NFT_FAMILY": "ip", "TABLEWARDEN_NFT_TABLE": "my-filter"}
    cases = [  # (op, table, address, settings, family, nft table, set, element)
        ("add", "web", "192.0.2.10", {}, "inet", "tablewarden", "web_v4", "192.0.2.10"),
        ("add", "web", "2001:db8::10", {}, "inet", "tablewarden", "web_v6", "2001:db8::10"),
        ("del", "web", "192.0.2.10", {}, "inet", "tablewarden", "web_v4", "192.0.2.10"),
        ("del", "web", "2001:db8::10", {}, "inet", "tablewarden", "web_v6", "2001:db8::10"),
        ("add", "lb_pool_2", "198.51.100.7", custom, "ip", "my-filter", "lb_pool_2_v4", "198.51.100.7"),
        ("del", "_x", "::1", custom, "ip", "my-filter", "_x_v6", "::1"),
    ]
    for op, table, address, settings, family, nft_table, set_name, element in cases:
        nft_stub.log.unlink(missing_ok=True)
        done = nft_stub.adapter("-t", table, "-T", op, address, sets=f"{family} {nft_table} {set_name}",
                                **settings)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", ""), (op, table, address)
        stdin = change(op, family, nft_table, set_name, element)
        assert nft_stub.runs() == [{"args": ["-f", "-"], "stdin": stdin}], (op, table, address)


def test_adapter_accepts_every_literal_address_form(nft_stub):
    # nft misreads a dotted IPv4 tail after six groups, so such tails are sent as two hex groups.
    cases = [
        ("0.0.0.0", "web_v4", "0.0.0.0"),
        ("255.255.255.255", "web_v4", "255.255.255.255"),
        ("::", "web_v6", "::"),
        ("::1", "web_v6", "::1"),
        ("fe80::", "web_v6", "fe80::"),
        ("1:2:3:4:5:6:7:8", "web_v6", "1:2:3:4:5:6:7:8"),
        ("1:2:3:4:5:6:7::", "web_v6", "1:2:3:4:5:6:7::"),
        ("2001:DB8::A", "web_v6", "2001:DB8::A"),
        ("::ffff:192.0.2.1", "web_v6", "::ffff:c000:201"),
        ("::192.0.2.1", "web_v6", "::c000:201"),
        ("1:2:3:4:5:6:192.0.2.1", "web_v6", "1:2:3:4:5:6:c000:201"),
    ]
    for address, set_name, element in cases:
        nft_stub.log.unlink(missing_ok=True)
        done = nft_stub.adapter("-t", "web", "-T", "add", address)
        assert done.returncode == 0, (address, done.stderr)
        assert nft_stub.runs()[0]["stdin"] == change("add", "inet", "tablewarden", set_name, element), address
        assert ipaddress.ip_address(element) == ipaddress.ip_address(address)


def test_adapter_refuses_any_other_command_line_with_usage(nft_stub):
    cases = [
        [],
        ["-t", "web"],
        ["-t", "web", "-T", "add"],
        ["-t", "web", "-T", "add", "192.0.2.1", "extra"],
        ["-T", "add", "-t", "web", "192.0.2.1"],
        ["-t", "web", "-T", "flush", "192.0.2.1"],
        ["-t", "web", "-T", "ADD", "192.0.2.1"],
        ["-t", "web", "-T", "show", "-v"],
        ["-s", "web", "-T", "add", "192.0.2.1"],
        ["-h"],
    ]
    for args in cases:
        done = nft_stub.adapter(*args)
        assert (done.returncode, done.stderr) == (2, USAGE), args
    assert nft_stub.runs() == []


def test_adapter_refuses_bad_values_before_running_nft(nft_stub):
    bad_tables = ["", "web-up", "web up", "web;flush", "1web", "web\n", "w\u00e9b", "web}", "-T"]
    bad_addresses = [
        "", "192.0.2.256", "010.0.0.1", "192.0.2", "192.0.2.1.5", "192.0.2.1/24", "192.0.2.1:80",
        "-192.0.2.1", "192.0.2.1\n", "192.0.2.1 }; flush ruleset; add element inet t s { 192.0.2.2",
        "fe80::1%eth0", "1::2::3", ":::", ":1::", "1::2:", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
        "12345::1", "1:2:3:4:5:6:7:192.0.2.1", "::ffff:192.0.2.256", "[::1]", "::g", "server1",
        "host.example.org", "*",
    ]
    cases = [(["-t", t, "-T", "add", "192.0.2.1"], {}, "invalid table name") for t in bad_tables]
    cases += [(["-t", "web", "-T", "del", a], {}, "invalid address") for a in bad_addresses]
    cases += [(["-t", "web", "-T", "add", "192.0.2.1"], {"TABLEWARDEN_NFT_FAMILY": f}, "invalid TABLEWARDEN_NFT_FAMILY")
              for f in ["inet filter", "INET", "ip;", "ip6 "]]
    cases += [(["-t", "web", "-T", "add", "192.0.2.1"], {"TABLEWARDEN_NFT_TABLE": t}, "invalid TABLEWARDEN_NFT_TABLE")
              for t in ["a b", "1t", "t}", "-t", "t;flush ruleset"]]
    for args, env, message in cases:
        done = nft_stub.adapter(*args, **env)
        assert done.returncode == 1 and done.stderr.startswith(f"pfctl: {message}"), (args, env, done.stderr)
    assert nft_stub.runs() == []


def test_adapter_fails_clearly_when_the_set_is_missing_or_nft_refuses(nft_stub):
    cases = [
        ("add", {"sets": ""}, 'pfctl: nftables set "inet tablewarden web_v4" does not exist'),
        ("del", {"sets": "inet tablewarden web_v6"}, 'pfctl: nftables set "inet tablewarden web_v4" does not exist'),
        ("add", {"NFT_STUB_DENY": "1"}, "pfctl: nft could not add 192.0.2.1 in set "
                                         '"inet tablewarden web_v4": Error: Could not process rule: '
                                         "Operation not permitted"),
    ]
    for op, env, message in cases:
        nft_stub.log.unlink(missing_ok=True)
        done = nft_stub.adapter("-t", "web", "-T", op, "192.0.2.1", **env)
        assert done.returncode == 1 and done.stderr.startswith(message), (op, env, done.stderr)
        assert [r["args"] for r in nft_stub.runs()] == [["-f", "-"], ["-t", "list", "set", "inet", "tablewarden",
                                                                      "web_v4"]]


def test_adapter_never_runs_an_nft_found_through_a_relative_path_entry(nft_stub, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    planted = work / "nft"
    planted.write_text(f"#!/bin/sh\ntouch {tmp_path / 'planted-ran'}\n")
    planted.chmod(0o755)
    for path in [f".:{nft_stub.dir}:/usr/bin:/bin", f":{nft_stub.dir}:/usr/bin:/bin", "nothing:."]:
        nft_stub.log.unlink(missing_ok=True)
        done = nft_stub.adapter("-t", "web", "-T", "add", "192.0.2.1", path=path, cwd=work)
        assert not (tmp_path / "planted-ran").exists(), path
        if path == "nothing:.":
            assert done.returncode == 1 and done.stderr.startswith("pfctl: nft not found"), done.stderr
        else:
            assert done.returncode == 0 and len(nft_stub.runs()) == 1, path


# --- the adapter and the service against real nftables in a namespace ---------------------------

@pytest.fixture
def nft_namespace(netns):
    """The namespace with the table inet tablewarden and the sets web_v4 and web_v6."""
    need("nft")
    made = subprocess.run(netns + ["nft", "-f", "-"], input="add table inet tablewarden\n"
                          "add set inet tablewarden web_v4 { type ipv4_addr; }\n"
                          "add set inet tablewarden web_v6 { type ipv6_addr; }\n",
                          capture_output=True, text=True, timeout=20)
    if made.returncode != 0:
        pytest.skip(f"nftables cannot be used in a network namespace here: {made.stderr.strip()}")
    return netns


def members(prefix, set_name):
    listed = subprocess.run(prefix + ["nft", "-j", "list", "set", "inet", "tablewarden", set_name],
                            capture_output=True, text=True, timeout=20, check=True)
    found = [x["set"] for x in json.loads(listed.stdout)["nftables"] if "set" in x]
    return {ipaddress.ip_address(e) for e in found[0].get("elem", [])}


def test_adapter_drives_real_nftables_sets(nft_namespace):
    env = dict(os.environ, PATH=SYSTEM_PATH)
    ip = ipaddress.ip_address
    steps = [  # (op, table, address, status, v4 members after, v6 members after)
        ("add", "web", "192.0.2.10", 0, {ip("192.0.2.10")}, set()),
        ("add", "web", "192.0.2.10", 0, {ip("192.0.2.10")}, set()),  # already there
        ("add", "web", "2001:db8::10", 0, {ip("192.0.2.10")}, {ip("2001:db8::10")}),
        ("add", "web", "1:2:3:4:5:6:192.0.2.1", 0, {ip("192.0.2.10")},
         {ip("2001:db8::10"), ip("1:2:3:4:5:6:192.0.2.1")}),
        ("del", "web", "192.0.2.10", 0, set(), {ip("2001:db8::10"), ip("1:2:3:4:5:6:192.0.2.1")}),
        ("del", "web", "192.0.2.10", 0, set(), {ip("2001:db8::10"), ip("1:2:3:4:5:6:192.0.2.1")}),  # absent
        ("del", "web", "2001:db8::10", 0, set(), {ip("1:2:3:4:5:6:192.0.2.1")}),
        ("add", "nosuch", "192.0.2.10", 1, set(), {ip("1:2:3:4:5:6:192.0.2.1")}),
        ("del", "nosuch", "2001:db8::10", 1, set(), {ip("1:2:3:4:5:6:192.0.2.1")}),
    ]
    for op, table, address, status, v4, v6 in steps:
        done = subprocess.run(nft_namespace + [str(ADAPTER), "-t", table, "-T", op, address], capture_output=True,
                              text=True, timeout=20, env=env)
        assert done.returncode == status, (op, table, address, done.stderr)
        if status:
            assert "does not exist" in done.stderr
        assert (members(nft_namespace, "web_v4"), members(nft_namespace, "web_v6")) == (v4, v6), (op, address)


def unit_confinement():
    """A command prefix that holds the service to the unit's capabilities, without new privileges."""
    if shutil.which("setpriv", path=SYSTEM_PATH) is None:
        return []
    caps = unit_settings(UNIT.read_text())["Service"]["CapabilityBoundingSet"][0].split()
    bounding = ",".join(["-all"] + ["+" + c.lower().removeprefix("cap_") for c in caps])
    return ["setpriv", "--bounding-set", bounding, "--no-new-privs", "--"]


def test_service_keeps_a_real_nftables_set_in_step(tmp_path, nft_namespace, service_runner):
    # The service and the adapter run with the capabilities the systemd unit leaves them.
    ns = nft_namespace
    subprocess.run(ns + ["nft", "add", "element", "inet", "tablewarden", "web_v4", "{ 127.0.0.2 }"], check=True,
                   timeout=20)
    # A listener inside the namespace; it prints its port and lives at most 60 s.
    listener = subprocess.Popen(ns + ["python3", "-c", "import socket, time\n"
                                      "s = socket.create_server(('127.0.0.1', 0))\n"
                                      "print(s.getsockname()[1], flush=True)\ntime.sleep(60)\n"],
                                stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([listener.stdout], [], [], 20)
        assert ready, "the listener in the namespace did not start"
        port = int(listener.stdout.readline())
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
        env = dict(os.environ, PATH=f"{ADAPTER.parent}:{SYSTEM_PATH}")
        s = service_runner(conf, prefix=ns + unit_confinement(), env=env)
        s.wait_for(r"^Status for  127\.0\.0\.1 is 0 in group up$")
        s.wait_for(r"^Status for  127\.0\.0\.2 is 1 in group down$")
        deadline = time.monotonic() + 10
        while members(ns, "web_v4") != {ipaddress.ip_address("127.0.0.1")} and time.monotonic() < deadline:
            time.sleep(0.2)
        assert members(ns, "web_v4") == {ipaddress.ip_address("127.0.0.1")}
        assert s.interrupt() == 0
        assert not [m for m in s.messages() if m.startswith("Unable to run command")]
    finally:
        listener.kill()
        listener.wait(timeout=10)
