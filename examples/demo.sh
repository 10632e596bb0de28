#!/bin/sh
# Runs the loopback demo: the demo servers, then the service with the demo configuration and
# the stand-in pfctl first on PATH. Table members are kept as files in BUILD/demo-tables.
# Ctrl-C stops the service cleanly; the servers end with it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
tables="$build/demo-tables"
mkdir -p "$tables"
rm -f "$tables"/*

python3 "$here/demo_servers.py" &
servers=$!
trap 'kill $servers 2>/dev/null || true' EXIT INT TERM
sleep 1

echo "demo: table files are in $tables (watch them with: watch -n1 'head $tables/*')"
echo "demo: press Ctrl-C to stop"
# The service itself takes SIGINT for its clean stop; the shell waits for it.
status=0
DEMO_TABLES_DIR="$tables" PATH="$here:/usr/sbin:/usr/bin:/sbin:/bin" \
    "$build/tablewarden" -f "$here/demo.yaml" || status=$?
echo "demo: the service exited with status $status; tables now:"
for f in "$tables"/*; do
    [ -e "$f" ] && echo "  $(basename "$f"): $(tr '\n' ' ' < "$f")"
done
exit "$status"
