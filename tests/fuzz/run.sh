#!/bin/sh
# A short fuzzing run of one target: run.sh BINARY NAME SECONDS MAX_LEN SOURCE_DIR WORK_DIR.
# Runs every seed and regression input first, then mutates them for SECONDS seconds. New
# inputs go to WORK_DIR, never into the source tree; a crash, a leak, a time-out (10 s for one
# input) or more than 2 GiB of memory fails the run and leaves the input in WORK_DIR/artifacts.
set -eu
binary=$1 name=$2 seconds=$3 max_len=$4 source=$5 work=$6
corpus=$work/corpus/$name
artifacts=$work/artifacts/$name
mkdir -p "$corpus" "$artifacts"
set -- -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts/"
if [ -f "$source/$name.dict" ]; then
    set -- "$@" -dict="$source/$name.dict"
fi
set -- "$@" "$corpus" "$source/corpus/$name"
if [ -d "$source/regressions/$name" ]; then
    set -- "$@" "$source/regressions/$name"
fi
exec "$binary" "$@"
