#!/bin/sh
# Turns a file written for an installation from the source (under /usr/local) into the package's:
#
#     package-paths.sh IN OUT
#
# The systemd unit and the manual pages go through here, so the package's copies cannot drift
# from contrib/ and man/. In the manual pages, lines between '.\" from-source {' and '.\" }'
# are the source installation's alone and are dropped, and lines that begin with '.\"pkg ' are
# the package's alone and are uncommented. The programs and the backend's link move to /usr;
# the unit's configuration is /etc/tablewarden/tablewarden.yaml. Any other /usr/local path left
# over fails the build: it would name a file that the package does not have.
set -eu
in=$1
out=$2
sed -e '/^\.\\" from-source {$/,/^\.\\" }$/d' \
    -e 's/^\.\\"pkg //' \
    -e '/^# tablewarden under systemd/,/^$/d' \
    -e 's#/usr/local/sbin/tablewarden -f /usr/local/etc/tablewarden.yaml#/usr/sbin/tablewarden -f /etc/tablewarden/tablewarden.yaml#' \
    -e 's#/usr/local/sbin/#/usr/sbin/#g' \
    -e 's#/usr/local/libexec/#/usr/libexec/#g' \
    "$in" > "$out"
# What may still name /usr/local: the program's own default configuration (-f), the host's own
# certificate folder, and the unit's PATH entries for programs of the administrator's.
left=$(sed -e 's#/usr/local/etc/tablewarden\.yaml\([^.]\|$\)#\1#g' \
           -e 's#/usr/local/share/ca-certificates/##g' \
           -e 's#:/usr/local/sbin:/usr/local/bin:#::#' "$out" | grep -n '/usr/local' || true)
if [ -n "$left" ]; then
    echo "$in: /usr/local paths left for the package:" >&2
    echo "$left" >&2
    exit 1
fi
