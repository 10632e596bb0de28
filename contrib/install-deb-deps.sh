#!/bin/sh
# Installs, from Debian's packages, what building and checking the Debian package needs: the
# packaging tools, then the package's Build-Depends (debian/control is the one list of those).
set -eu
cd "$(dirname "$0")/.."
# man-db: systemd-analyze verify looks up the unit's Documentation= pages with man.
sh contrib/install-missing.sh build-essential dpkg-dev debhelper lintian man-db systemd
if ! dpkg-checkbuilddeps 2>/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get build-dep -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 ./
fi
