#!/bin/sh
# Makes, once, the minimal Debian 12 root that the systemd test boots:
#
#     make_root.sh ROOT
#
# debootstrap (variant minbase) from the mirror that this machine's own apt sources name, with
# systemd, nftables, what the package depends on and python3 for the test's small servers: the
# container runs with a private network and installs nothing from outside. The root is made
# beside ROOT and renamed into place only when complete, and made again when the list of
# packages below changes (ROOT/.tablewarden-test-packages holds the list it was made with).
set -eu
root=${1:?usage: make_root.sh ROOT}
packages="systemd,dbus,nftables,libyaml-0-2,libc-ares2,libnghttp2-14,libssl3,python3,procps"
stamp="$root/.tablewarden-test-packages"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$packages" ]; then
    exit 0
fi

# The first bookworm "main" source in one-line or deb822 form; the security and updates suites
# are left out (debootstrap takes one mirror and one suite).
mirror=$(
    {
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
            | awk '$1 == "deb" { u = ($2 ~ /^\[/) ? $3 : $2; s = ($2 ~ /^\[/) ? $4 : $3; if (s == "bookworm") print u }'
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            awk 'BEGIN { RS = ""; FS = "\n" }
                 { u = ""; s = 0
                   for (i = 1; i <= NF; i++) {
                       if ($i ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", $i); split($i, a, /[ \t]+/); u = a[1] }
                       if ($i ~ /^Suites:/ && $i ~ /[ \t]bookworm([ \t]|$)/) s = 1
                   }
                   if (s && u != "") print u }' "$f"
        done
    } | head -n 1
)
[ -n "$mirror" ] || { echo "no bookworm source in /etc/apt/sources.list*: cannot make the test root" >&2; exit 1; }

work="$root.new"
rm -rf "$work"
mkdir -p "$(dirname "$root")"
echo "== debootstrap bookworm from $mirror into $root"
# A step without progress for 10 minutes is given up: the whole test has a budget of its own.
timeout 1200 debootstrap --variant=minbase --include="$packages" bookworm "$work" "$mirror" \
    > "$work.log" 2>&1 || { tail -n 20 "$work.log" >&2; rm -rf "$work"; exit 1; }
rm -f "$work.log"
# The container's own name for itself, and no machine id baked in: each boot makes its own.
echo tablewarden-test > "$work/etc/hostname"
: > "$work/etc/machine-id"
rm -f "$work/var/lib/dbus/machine-id"
apt-get -o Dir="$work" clean 2>/dev/null || rm -f "$work"/var/cache/apt/archives/*.deb
printf '%s' "$packages" > "$work/.tablewarden-test-packages"
rm -rf "$root"
mv "$work" "$root"
