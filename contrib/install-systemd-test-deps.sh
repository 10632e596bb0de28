#!/bin/sh
# Installs, from Debian's packages, what the test under a booted systemd needs (make test-systemd):
# systemd-nspawn to boot a Debian 12 root, debootstrap to make that root, nsenter (util-linux)
# to run commands inside it. The package itself is built by contrib/install-deb-deps.sh's tools.
set -eu
packages="systemd-container debootstrap util-linux"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 $missing
fi
