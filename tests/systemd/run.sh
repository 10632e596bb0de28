#!/bin/sh
# The Debian package under a booted systemd, as an operator meets it: a minimal Debian 12 root
# (made once by make_root.sh, kept in ROOT between runs) booted with systemd-nspawn, a private
# network with only loopback, and the operator's commands run inside with nsenter.
#
#     run.sh [FOLDER [ROOT]]    (defaults build-deb and /var/cache/tablewarden-test/bookworm-root)
#
# FOLDER holds the package that "make deb" built. The root itself is never changed: the
# container runs on a memory overlay of it (--volatile=overlay). Where this machine cannot boot
# a container, one line says why and the run counts as passed; every failure after that counts.
set -eu
cd "$(dirname "$0")/../.."
folder=${1:-build-deb}
root=${2:-/var/cache/tablewarden-test/bookworm-root}
started=$(date +%s)

skip() { echo "test-systemd: not run: $*"; exit 0; }
[ "$(id -u)" = 0 ] || skip "it needs root"
command -v systemd-nspawn >/dev/null && command -v debootstrap >/dev/null \
    || skip "systemd-nspawn or debootstrap is missing (contrib/install-systemd-test-deps.sh)"
unshare --mount --pid --net --uts --ipc --fork true 2>/dev/null || skip "this machine cannot make namespaces"
[ -d /sys/fs/cgroup ] && [ -n "$(ls /sys/fs/cgroup)" ] || skip "no cgroup file system"

deb=$(readlink -f "$(ls "$folder"/tablewarden_*.deb)")
sh tests/systemd/make_root.sh "$root"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "== $*"; }

work=$(mktemp -d /tmp/tablewarden-systemd.XXXXXX)
nspawn=""
leader=""
# Ends the container by its leader's PID: first SIGRTMIN+4, systemd's request to power off,
# then, after 20 s, SIGKILL (all of the container's processes go with its PID 1). Then
# systemd-nspawn by its own PID, and any mount left under the root.
gone() { i=0; while kill -0 "$1" 2>/dev/null && [ $i -lt "$2" ]; do sleep 0.1; i=$((i + 1)); done; ! kill -0 "$1" 2>/dev/null; }
cleanup() {
    if [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
        # SIGRTMIN+4, by number: the shell's kill may not know the name.
        kill -s "$(($(kill -l RTMIN 2>/dev/null || echo 34) + 4))" "$leader" 2>/dev/null || true
        gone "$leader" 200 || kill -KILL "$leader" 2>/dev/null || true
    fi
    if [ -n "$nspawn" ]; then
        gone "$nspawn" 100 || kill -KILL "$nspawn" 2>/dev/null || true
        wait "$nspawn" 2>/dev/null || true
    fi
    grep -F " $root" /proc/mounts | awk '{ print $2 }' | sort -r | while read -r m; do umount -l "$m" || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# What the container sees under /srv/test: the package, the nftables sets, a slow pfctl; open
# to the service's own user, which runs that pfctl.
chmod 755 "$work"
cp "$deb" "$work/"
mkdir "$work/slowbin"
cat > "$work/slowbin/pfctl" <<'EOF'
#!/bin/sh
# A pfctl that takes 3 s: each start and each end is a line in the journal.
logger -t tw-slow-pfctl "start $*"
sleep 3
/usr/libexec/tablewarden/pfctl "$@"
status=$?
logger -t tw-slow-pfctl "end $* $status"
exit $status
EOF
chmod 755 "$work/slowbin/pfctl"
cat > "$work/sets.nft" <<'EOF'
table inet tablewarden {
	set http_up_v4 { type ipv4_addr; elements = { 127.0.0.4 } }
	set http_up_v6 { type ipv6_addr; }
	set tcp_up_v4 { type ipv4_addr; }
	set tcp_up_v6 { type ipv6_addr; }
}
EOF
# An http group (one server up, one address with nothing behind it) and a tcp group.
cat > "$work/good.yaml" <<'EOF'
web:
  tables: [http_up]
  hosts: [127.0.0.2, 127.0.0.4]
  check: {type: http, timeout: 1, interval: 1}
db:
  tables: [tcp_up]
  hosts: [127.0.0.3]
  check: {type: tcp, port: 7001, timeout: 1, interval: 1}
EOF
sed -e 's/127.0.0.2, 127.0.0.4/127.0.0.2, server1/' "$work/good.yaml" > "$work/bad.yaml"

step "boot $root (systemd-nspawn, private network)"
systemd-nspawn -q -b -D "$root" --volatile=overlay --register=no --keep-unit --private-network \
    --machine=tablewarden-test --console=read-only --bind-ro="$work:/srv/test" \
    > "$work/console.log" 2>&1 </dev/null &
nspawn=$!
# The container's PID 1 is the child of systemd-nspawn that is PID 1 in its own namespace.
i=0
while [ -z "$leader" ] && [ $i -lt 300 ] && kill -0 "$nspawn" 2>/dev/null; do
    for c in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
        [ "$(awk '/^NSpid:/ { print $NF }' /proc/"$c"/status 2>/dev/null)" = 1 ] && leader=$c
    done
    [ -n "$leader" ] || sleep 0.1
    i=$((i + 1))
done
[ -n "$leader" ] || { cat "$work/console.log" >&2; echo "the container did not start" >&2; exit 1; }

# inside [-t SECONDS] COMMAND...: runs a command inside the container, bounded in time.
inside() {
    t=60
    if [ "$1" = -t ]; then t=$2; shift 2; fi
    timeout -k 5 "$t" nsenter -t "$leader" -m -u -i -n -p -C -r -w \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
# until_in SECONDS COMMAND...: true once the command succeeds inside, false after SECONDS.
until_in() {
    limit=$(($(date +%s) + $1))
    shift
    while [ "$(date +%s)" -le "$limit" ]; do
        inside -t 10 sh -c "$*" >/dev/null 2>&1 && return 0
        sleep 0.5
    done
    return 1
}
in_set() { inside nft list set inet tablewarden "$1" 2>/dev/null | grep -qw "$2"; }

# systemctl answers only once the container's manager is up; until then it fails at once.
limit=$(($(date +%s) + 90))
state=""
while [ "$(date +%s)" -le "$limit" ]; do
    state=$(inside -t 60 systemctl is-system-running --wait 2>/dev/null || true)
    case $state in running | degraded) break ;; esac
    sleep 0.5
done
case $state in
running | degraded) echo "booted: $state ($(($(date +%s) - started)) s since the start of the test)" ;;
*) cat "$work/console.log" >&2; echo "the container did not finish booting: '$state'" >&2; exit 1 ;;
esac

step "install: the unit is disabled and stopped"
inside -t 120 env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "/srv/test/$(basename "$deb")" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install"; }
[ "$(inside systemctl is-enabled tablewarden || true)" = disabled ] || fail "not disabled after installation"
inside systemctl is-active --quiet tablewarden && fail "started at installation"

step "sets: the example file at boot (nftables.service), the test's own"
inside sh -c 'cp /usr/share/doc/tablewarden/examples/tablewarden.nft /etc/tablewarden.nft &&
    cp /srv/test/sets.nft /etc/tablewarden-test.nft &&
    printf "include \"/etc/tablewarden.nft\"\ninclude \"/etc/tablewarden-test.nft\"\n" >> /etc/nftables.conf' \
    || fail "writing /etc/nftables.conf"
inside systemctl enable --now nftables >/dev/null 2>&1 || fail "nftables.service did not load the rule set"
inside nft list set inet tablewarden web_up_v4 >/dev/null || fail "the example's set web_up_v4 is not there"
in_set http_up_v4 127.0.0.4 || fail "the test's set http_up_v4 was not loaded with 127.0.0.4"

step "servers on the container's loopback: http on 127.0.0.2:80, tcp on 127.0.0.3:7001"
inside systemd-run -q --unit=tw-http python3 -m http.server --bind 127.0.0.2 80 || fail "http server"
inside systemd-run -q --unit=tw-tcp python3 -m http.server --bind 127.0.0.3 7001 || fail "tcp server"
until_in 20 'python3 -c "import socket; socket.create_connection((\"127.0.0.2\", 80), 1); socket.create_connection((\"127.0.0.3\", 7001), 1)"' \
    || fail "the servers do not answer"

step "systemctl enable --now tablewarden"
inside cp /srv/test/good.yaml /etc/tablewarden/tablewarden.yaml
inside systemctl enable --now tablewarden >/dev/null 2>&1 || fail "enable --now failed"
[ "$(inside systemctl show -P ActiveState tablewarden)" = active ] || {
    fail "not active once enable --now returned"
    inside journalctl -q -u tablewarden -n 40 -o cat >&2
}
until_in 30 'nft list set inet tablewarden http_up_v4 | grep -qw 127.0.0.2 &&
    nft list set inet tablewarden tcp_up_v4 | grep -qw 127.0.0.3' \
    || fail "the servers' addresses did not reach the sets"
until_in 15 '! nft list set inet tablewarden http_up_v4 | grep -qw 127.0.0.4' \
    || fail "127.0.0.4, with no server, is still in http_up_v4"
echo "http_up_v4: $(inside nft list set inet tablewarden http_up_v4 | grep elements || echo empty)"
user=$(inside sh -c 'ps -o user= -p "$(systemctl show -P MainPID tablewarden)"')
case $user in root | "") fail "the service runs as '$user', not as a user of its own" ;; esac
main=$(inside systemctl show -P MainPID tablewarden)
caps=$(inside grep -E "^Cap(Eff|Prm|Inh|Amb):" /proc/"$main"/status | awk '{ print $2 }' | sort -u)
[ "$caps" = 0000000000000000 ] || fail "the main process holds capabilities: $caps"
runner=$(inside cat /proc/"$main"/task/"$main"/children | awk '{ print $1 }')
[ -n "$runner" ] || fail "no command runner under the main process"
caps=$(inside grep -E "^Cap(Eff|Prm|Amb):" /proc/"$runner"/status | awk '{ print $2 }' | sort -u)
[ "$caps" = 0000000000001000 ] || fail "the command runner's capabilities are not CAP_NET_ADMIN alone: $caps"
sockets=$(inside sh -c "ls -l /proc/$runner/fd | grep -c socket:" || true)
[ "$sockets" = 1 ] || fail "the command runner holds $sockets sockets, not its channel alone"
confined=$(inside grep -E "^(Seccomp|NoNewPrivs):" /proc/"$main"/status | awk '{ print $2 }' | tr '\n' ' ')
[ "$confined" = "1 2 " ] || fail "the main process is not under its filter with no-new-privileges (NoNewPrivs, Seccomp: $confined)"
[ "$(inside awk '/^Seccomp:/ { print $2 }' /proc/"$runner"/status)" = 2 ] || fail "the command runner is not under its filter"
# A call outside the filter kills the main process: the manager logs status=31/SYS.
! inside journalctl -q -u tablewarden -o cat | grep -q -e SIGSYS -e "status=31/SYS" \
    || fail "a system call was refused: the journal shows a SIGSYS"
echo "main process: no capability, filtered; command runner $runner: CAP_NET_ADMIN, one socket, filtered"

step "a server stops: its address leaves the set"
inside systemctl stop tw-tcp
until_in 15 '! nft list set inet tablewarden tcp_up_v4 | grep -qw 127.0.0.3' \
    || fail "127.0.0.3 is still in tcp_up_v4 after its server stopped"

step "a set is deleted: the backend says why under journalctl -t tablewarden-nft"
inside nft delete set inet tablewarden http_up_v4
until_in 15 'journalctl -q -t tablewarden-nft | grep -q http_up_v4' || fail "no reason from the backend in the journal"
inside journalctl -q -t tablewarden-nft -n 1 -o cat
until_in 10 'journalctl -q -u tablewarden | grep -q "Unable to run command # /usr/libexec/tablewarden/pfctl -t http_up"' \
    || fail "the service did not log the failing command"
inside nft add set inet tablewarden http_up_v4 '{ type ipv4_addr; }'
until_in 15 'nft list set inet tablewarden http_up_v4 | grep -qw 127.0.0.2' || fail "127.0.0.2 did not come back"

step "a refused configuration: systemctl restart fails, status shows why"
inside cp /srv/test/bad.yaml /etc/tablewarden/tablewarden.yaml
if inside -t 30 systemctl restart tablewarden >/dev/null 2>&1; then fail "restart returned 0 on a refused configuration"; fi
inside systemctl status tablewarden >"$work/status.txt" 2>&1 || true
grep -q 'Configuration error #Host server1 is not an IP in group web' "$work/status.txt" \
    || { cat "$work/status.txt" >&2; fail "systemctl status does not show the fatal line"; }
grep 'Configuration error' "$work/status.txt" | sed 's/^ */  /'
inside cp /srv/test/good.yaml /etc/tablewarden/tablewarden.yaml
inside -t 30 systemctl restart tablewarden || fail "restart on the mended configuration failed"

step "upgrade (apt install --reinstall): a running service is restarted, a stopped one stays stopped"
reinstall() {
    inside -t 120 env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "/srv/test/$(basename "$deb")" \
        >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install --reinstall"; }
}
before=$(inside systemctl show -P MainPID tablewarden)
reinstall
after=$(inside systemctl show -P MainPID tablewarden)
{ [ "$after" != 0 ] && [ "$after" != "$before" ]; } || fail "the running service was not restarted ($before, $after)"
inside -t 200 systemctl stop tablewarden
reinstall
inside systemctl is-active --quiet tablewarden && fail "the upgrade started an enabled, stopped service"
inside -t 30 systemctl start tablewarden || fail "start after the upgrade"

step "systemctl stop: status 0, no process left, the sets keep their addresses"
until_in 15 'nft list set inet tablewarden http_up_v4 | grep -qw 127.0.0.2' || fail "127.0.0.2 not in the set before the stop"
inside -t 200 systemctl stop tablewarden || fail "systemctl stop failed"
[ "$(inside systemctl show -P ExecMainStatus tablewarden)" = 0 ] || fail "the service did not exit with status 0"
[ "$(inside systemctl show -P Result tablewarden)" = success ] || fail "the stop's result is not success"
left=$(inside ps -e -o pid=,comm= | grep -E 'tablewarden|pfctl' || true)
[ -z "$left" ] || fail "processes left after the stop: $left"
in_set http_up_v4 127.0.0.2 || fail "the stop emptied http_up_v4"

step "stop while a slow pfctl runs: the command finishes, the stop ends with status 0"
inside sh -c 'mkdir -p /run/systemd/system/tablewarden.service.d && printf "[Service]\nEnvironment=PATH=/srv/test/slowbin:/usr/libexec/tablewarden:/usr/sbin:/usr/bin:/sbin:/bin\n" \
    > /run/systemd/system/tablewarden.service.d/slow.conf && systemctl daemon-reload'
inside -t 30 systemctl start tablewarden || fail "start with the slow pfctl"
until_in 20 'journalctl -q -t tw-slow-pfctl | grep -q " start "' || fail "the slow pfctl never started"
stop_began=$(date +%s)
inside -t 200 systemctl stop tablewarden || fail "systemctl stop during a slow pfctl failed"
echo "the stop took $(($(date +%s) - stop_began)) s"
[ "$(inside systemctl show -P ExecMainStatus tablewarden)" = 0 ] || fail "status after the slow stop is not 0"
[ "$(inside systemctl show -P Result tablewarden)" = success ] || fail "result after the slow stop is not success"
inside journalctl -q -t tw-slow-pfctl -o cat >"$work/slow.txt"
starts=$(grep -c '^start ' "$work/slow.txt" || true)
ends=$(grep -c '^end .* 0$' "$work/slow.txt" || true)
echo "slow pfctl: $starts started, $ends ended with status 0"
[ "$starts" -ge 1 ] && [ "$starts" = "$ends" ] || { cat "$work/slow.txt" >&2; fail "a pfctl command did not finish during the stop"; }
inside sh -c 'rm -r /run/systemd/system/tablewarden.service.d && systemctl daemon-reload'

step "exposure: systemd-analyze security --offline=true"
inside systemd-analyze security --offline=true /lib/systemd/system/tablewarden.service >"$work/security.txt" 2>&1 || true
grep '^✗' "$work/security.txt" || true
grep 'Overall exposure level' "$work/security.txt" || { cat "$work/security.txt" >&2; fail "no exposure level"; }
inside systemd-analyze security --offline=true --threshold=17 /lib/systemd/system/tablewarden.service >/dev/null 2>&1 \
    || fail "the exposure level is above 1.7"

step "purge: nothing of the package is left"
inside -t 120 env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tablewarden >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "apt-get purge"; }
[ -z "$(inside dpkg-query -W -f='${db:Status-Status}' tablewarden 2>/dev/null)" ] || fail "dpkg still knows tablewarden"
inside systemctl is-active --quiet tablewarden && fail "the service runs after the purge"
left=$(inside sh -c 'ls -d /etc/tablewarden /usr/sbin/tablewarden* /usr/libexec/tablewarden /lib/systemd/system/tablewarden* \
    /usr/share/doc/tablewarden /usr/share/man/man*/tablewarden* 2>/dev/null;
    find /etc/systemd /var/lib/systemd -name "*tablewarden*" 2>/dev/null' || true)
[ -z "$left" ] || fail "left after the purge: $left"

echo "test-systemd: $(($(date +%s) - started)) s"
if [ "$failures" -ne 0 ]; then
    echo "test-systemd: $failures failed" >&2
    exit 1
fi
echo "test-systemd: all passed"
