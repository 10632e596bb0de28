#!/bin/sh
# Installs, from Debian's packages, what building and checking the Debian package needs: the
# packaging tools, then the package's Build-Depends (debian/control is the one list of those).
set -eu
cd "$(dirname "$0")/.."
# man-db: systemd-analyze verify looks up the unit's Documentation= pages with man.
tools="build-essential dpkg-dev debhelper lintian man-db systemd"
missing=""
for p in $tools; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
export DEBIAN_FRONTEND=noninteractive
updated=""
if [ -n "$missing" ]; then
    apt-get update -q
    updated=yes
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 $missing
fi
if ! dpkg-checkbuilddeps 2>/dev/null; then
    [ -n "$updated" ] || apt-get update -q
    apt-get build-dep -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 ./
fi
