#!/bin/sh
# Installs, from Debian's packages, what the test under a booted systemd needs (make test-systemd):
# systemd-nspawn to boot a Debian 12 root, debootstrap to make that root, nsenter (util-linux)
# to run commands inside it. The package itself is built by contrib/install-deb-deps.sh's tools.
set -eu
exec sh "$(dirname "$0")/install-missing.sh" systemd-container debootstrap util-linux
