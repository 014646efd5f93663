#!/usr/bin/env bash
# Whole-process figures of the toolkit gallery, run in tmux at 200x60:
# start to first frame and peak memory (reference: starting and exiting
# /bin/true the same way), and wake-ups while idle over 10 seconds.
# Usage: bench/tui_process.sh [path/to/zelkor_tui_gallery]
set -euo pipefail
cd "$(dirname "$0")/.."
G="${1:-build/test/tests/zelkor_tui_gallery}"
[ -x "$G" ] || { echo "gallery not built: $G" >&2; exit 1; }
sock="zelkor-tui-bench-$$"
T="tmux -L $sock -f /dev/null"
trap '$T kill-server 2>/dev/null || true; rm -f /tmp/$sock.*' EXIT

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

first=() cpu=() rss=()
for i in 1 2 3 4 5; do
  stats=/tmp/$sock.stats
  rm -f "$stats"
  $T new-session -d -x 200 -y 60 "env TERM=xterm-256color COLORTERM=truecolor ZELKOR_GALLERY_STATS=$stats $G"
  for _ in $(seq 100); do [ -s "$stats" ] && break; sleep 0.05; done
  first+=("$(awk '/first_frame_ms/ {print $2}' "$stats")")
  cpu+=("$(awk '/cpu_ms/ {print $2}' "$stats")")
  rss+=("$(awk '/max_rss_kb/ {print $2}' "$stats")")
  $T kill-server 2>/dev/null || true
  sleep 0.2
done
ref=()
for i in 1 2 3 4 5; do
  s=$(date +%s%N); /bin/true; e=$(date +%s%N)
  ref+=("$(awk -v a="$s" -v b="$e" 'BEGIN {print (b - a) / 1e6}')")
done
f=$(printf '%s\n' "${first[@]}" | median)
r=$(printf '%s\n' "${rss[@]}" | median)
c=$(printf '%s\n' "${cpu[@]}" | median)
t=$(printf '%s\n' "${ref[@]}" | median)
echo "start to first frame: ${f} ms wall, ${c} ms CPU (target 15 ms: $(awk -v a="$f" 'BEGIN {printf "%.2f", a / 15}')x wall, $(awk -v a="$c" 'BEGIN {printf "%.2f", a / 15}')x CPU); /bin/true fork+exec: ${t} ms; load: $(cut -d' ' -f1 /proc/loadavg)"
echo "peak RSS: ${r} KiB (target 16384 KiB: $(awk -v a="$r" 'BEGIN {printf "%.2f", a / 16384}')x)"

# Idle: nothing animating, no input. Count context switches and CPU ticks.
$T new-session -d -x 200 -y 60 "env TERM=xterm-256color COLORTERM=truecolor $G"
sleep 1
pid=$($T display-message -p '#{pane_pid}')
read_counts() {
  local v n u s
  v=$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/$pid/status)
  n=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' /proc/$pid/status)
  read -r u s < <(awk '{print $14, $15}' /proc/$pid/stat)
  echo "$((v + n)) $((u + s))"
}
read -r sw0 cpu0 < <(read_counts)
sleep 10
read -r sw1 cpu1 < <(read_counts)
echo "idle 10 s: $((sw1 - sw0)) wake-ups, $((cpu1 - cpu0)) CPU ticks (target 0)"
