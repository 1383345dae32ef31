#!/usr/bin/env bash
# GetFileMD5 against `openssl md5` on the same 1 GiB file, file in the page cache, best of N runs.
#   usage: bench/md5.sh [build folder, default build/release] [runs, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-5}
data=${VELDMARK_BENCH_DATA:-/var/tmp/veldmark-bench}
file=$data/md5-1GiB.bin

if [ ! -x "$build/bin/gx_md5" ]; then
  cmake --preset "$(basename "$build")" >/dev/null
  cmake --build "$build" --target gx_md5 >/dev/null
fi
mkdir -p "$data"
[ -f "$file" ] && [ "$(stat -c %s "$file")" -eq 1073741824 ] ||
  head -c 1073741824 /dev/urandom >"$file"
cat "$file" >/dev/null  # into the page cache, so both read from memory

# Prints the best wall time and the CPU time of that run, in seconds.
best_of() {
  local best="" cpu=""
  for _ in $(seq "$runs"); do
    local out
    out=$( { /usr/bin/time -f '%e %U %S' "$@" >/dev/null; } 2>&1 | tail -n 1)
    read -r wall user sys <<<"$out"
    if [ -z "$best" ] || awk "BEGIN{exit !($wall < $best)}"; then
      best=$wall cpu=$(awk "BEGIN{print $user + $sys}")
    fi
  done
  echo "$best $cpu"
}

[ "$("$build/bin/gx_md5" "$file" | cut -d' ' -f1)" = "$(openssl md5 -r "$file" | cut -d' ' -f1)" ] ||
  { echo "digests differ" >&2; exit 1; }

read -r ours_wall ours_cpu <<<"$(best_of "$build/bin/gx_md5" "$file")"
read -r peer_wall peer_cpu <<<"$(best_of openssl md5 "$file")"
echo "| tool | wall s (best of $runs) | CPU s | MiB/s | speed vs openssl |"
echo "|---|---|---|---|---|"
awk -v w="$peer_wall" -v c="$peer_cpu" 'BEGIN{printf "| openssl md5 | %.2f | %.2f | %.0f | 100%% |\n", w, c, 1024/w}'
awk -v w="$ours_wall" -v c="$ours_cpu" -v p="$peer_wall" \
  'BEGIN{printf "| GetFileMD5 | %.2f | %.2f | %.0f | %.0f%% |\n", w, c, 1024/w, 100*p/w}'
