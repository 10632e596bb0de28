#!/bin/sh
# Checks the Debian package that "make deb" built: lintian, then an installation on this machine
# (a throwaway one in CI) with the operator's own command, the installed files, the unit and the
# configuration, then a purge that must take away everything the package made.
#
#     check_package.sh [FOLDER]      (default build-deb)
#
# Nothing that is already there is touched: the check refuses to run when the package is
# installed or when any of its files (not directories) exists without it.
set -eu
cd "$(dirname "$0")/../.."
folder=${1:-build-deb}
deb=$(readlink -f "$(ls "$folder"/tablewarden_*.deb)")
changes=$(ls "$folder"/tablewarden_*.changes)
unit=/lib/systemd/system/tablewarden.service
conf=/etc/tablewarden/tablewarden.yaml
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"; }

# The package's version is the project's: debian/changelog moves with project(VERSION).
project_version=$(sed -n 's/^project(tablewarden VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
package_version=$(dpkg-deb -f "$deb" Version)
[ "$package_version" = "$project_version" ] \
    || fail "package version $package_version is not the project's $project_version (add a debian/changelog entry)"

echo "== lintian $changes"
lintian --fail-on error,warning "$changes"

# The package's directories and other paths, without the leading "." ("./usr/sbin/x" -> /usr/sbin/x).
listing=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's#^\.##' -e '/^\/$/d')
dirs=$(echo "$listing" | sed -n 's#/$##p')
files=$(echo "$listing" | grep -v '/$')
paths="$dirs $files"
known() { case $(dpkg-query -W -f='${db:Status-Status}' tablewarden 2>/dev/null) in "" | not-installed) return 1 ;; esac; }
if known; then
    echo "tablewarden is installed on this machine: remove it first (dpkg --purge tablewarden)" >&2
    exit 1
fi
for f in $files; do
    if [ -e "$f" ] || [ -L "$f" ]; then
        echo "$f exists without the package: not installing over it" >&2
        exit 1
    fi
done
dirs_before=""
for d in $dirs; do
    [ -d "$d" ] && dirs_before="$dirs_before $d "
done

purge() { apt_get purge tablewarden >/dev/null || dpkg --purge tablewarden; }
trap 'purge' EXIT INT TERM

echo "== apt-get install $deb"
apt_get install --no-install-recommends "$deb"

echo "== installed files"
[ -x /usr/sbin/tablewarden ] || fail "/usr/sbin/tablewarden is not an executable"
[ -x /usr/libexec/tablewarden/pfctl ] || fail "/usr/libexec/tablewarden/pfctl is not an executable"
# The compiled backend, once there, is what the pfctl link names.
if [ -e /usr/sbin/tablewarden-nft ]; then
    [ "$(readlink /usr/libexec/tablewarden/pfctl)" = ../../sbin/tablewarden-nft ] \
        || fail "/usr/libexec/tablewarden/pfctl is not the relative link to ../../sbin/tablewarden-nft"
    man -w tablewarden-nft >/dev/null || fail "no manual page tablewarden-nft(8)"
fi
for page in tablewarden.8 tablewarden.yaml.5; do
    man -w "${page%.*}" "${page##*.}" 2>/dev/null | grep -q "/usr/share/man/man${page##*.}/$page" \
        || fail "man does not find the packaged $page"
done
[ -f /usr/share/doc/tablewarden/examples/tablewarden.yaml ] || fail "no example in /usr/share/doc/tablewarden/examples"
[ -f "$unit" ] || fail "no $unit"
dpkg-query -W -f='${Conffiles}\n' tablewarden | grep -q "^ $conf " || fail "$conf is not a conffile"
for p in $paths; do
    case $p in
    /etc | /etc/tablewarden | "$conf" | /lib | /lib/systemd | /lib/systemd/system | "$unit" | /usr | /usr/sbin | \
        /usr/sbin/tablewarden* | /usr/libexec | /usr/libexec/tablewarden | /usr/libexec/tablewarden/* | \
        /usr/share | /usr/share/doc | /usr/share/doc/tablewarden | /usr/share/doc/tablewarden/* | \
        /usr/share/man | /usr/share/man/man[58] | /usr/share/man/man[58]/tablewarden* | \
        /usr/share/lintian | /usr/share/lintian/overrides | /usr/share/lintian/overrides/tablewarden) ;;
    *) fail "unexpected path in the package: $p" ;;
    esac
done

echo "== the shipped configuration is accepted (no group: the service idles until SIGINT)"
status=0
timeout --preserve-status -s INT 1 /usr/sbin/tablewarden -f "$conf" 2>/tmp/tablewarden-deb-check.$$ || status=$?
[ "$status" -eq 0 ] || { fail "tablewarden refused $conf (status $status)"; cat /tmp/tablewarden-deb-check.$$ >&2; }
rm -f /tmp/tablewarden-deb-check.$$

echo "== the unit"
out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit failed"
[ -z "$out" ] || { fail "systemd-analyze verify $unit reported:"; echo "$out" >&2; }
state=$(systemctl is-enabled tablewarden 2>/dev/null || true)
[ "$state" = disabled ] || fail "the unit is '$state' after installation, not disabled"
if [ -d /run/systemd/system ]; then
    systemctl is-active --quiet tablewarden && fail "the service was started at installation"
    # On the shipped configuration the confined service starts, idles and stops cleanly.
    systemctl start tablewarden
    sleep 1
    systemctl is-active --quiet tablewarden || fail "the service did not stay up on $conf"
    systemctl stop tablewarden
    [ "$(systemctl show -P ExecMainStatus tablewarden)" = 0 ] || fail "the service did not stop with status 0"
else
    echo "systemd is not running here: starting the unit is not checked"
fi

echo "== dpkg --purge"
trap - EXIT INT TERM
purge
known && fail "tablewarden is still known to dpkg"
for p in $paths; do
    case $dirs_before in *" $p "*) continue ;; esac
    if [ -e "$p" ] || [ -L "$p" ]; then fail "$p is still there after the purge"; fi
done
left=$(find /etc/systemd /var/lib/systemd -name 'tablewarden*' 2>/dev/null)
[ -z "$left" ] || fail "left after the purge: $left"

if [ "$failures" -ne 0 ]; then
    echo "package check: $failures failures" >&2
    exit 1
fi
echo "package check: all passed"
