#!/usr/bin/env bash
# Builds in Release and prints each benchmark figure beside its reference,
# measured in the same run. Usage: bench/run.sh [filter]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELKOR_BUILD_TESTS=OFF -DZELKOR_BUILD_BENCH=ON >/dev/null
# The machine is shared: two build jobs at most.
cmake --build build/bench --target zelkor bench_fake_server -j2 >/dev/null
B=build/bench
filter="${1:-}"
want() { [ -z "$filter" ] || [[ "$1" == *"$filter"* ]]; }
if [ -z "$filter" ] || ! { want stream || want help; }; then cmake --build build/bench -j2 >/dev/null; fi
# Whole-process runs per figure (medians are reported); more give steadier
# figures on a loaded machine.
RUNS="${RUNS:-5}"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# Whole-process figures against the fake chat-completions server.
if want stream || want help; then
  data=$(mktemp -d)
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  $B/bench/bench_fake_server stream 20000 >"$fifo" &
  server=$!
  read -r port <"$fifo"
  rm -f "$fifo"
  trap 'kill $server 2>/dev/null; rm -rf "$data"' EXIT
  url="http://127.0.0.1:$port/v1"
  printf '{"model":"bench-model","provider_url":"%s","provider_api_key":"k"}' "$url" >"$data/config.json"
  export ZELKOR_DATA_DIR="$data" ZELKOR_VERSION_URL="http://127.0.0.1:9/version.txt"
  unset ZELKOR_LOG HTTPS_PROXY HTTP_PROXY https_proxy http_proxy

  if want stream; then
    # One run: wall milliseconds (nanosecond clock), peak RSS KiB, CPU seconds.
    measure() {
      local s e out
      s=$(date +%s%N)
      out=$( { /usr/bin/time -f "%M %U %S" "$@" >/dev/null; } 2>&1 | tail -1)
      e=$(date +%s%N)
      read -r rss user sys <<<"$out"
      echo "$(( (e - s) / 1000 )) $rss $(awk "BEGIN{print $user + $sys}")"
    }
    zw=(); zr=(); zc=(); cw=(); cr=(); cc=(); tw=()
    for i in $(seq 1 "$RUNS"); do
      read -r w r c < <(measure $B/zelkor run bench)
      zw+=("$w"); zr+=("$r"); zc+=("$c")
      read -r w r c < <(measure curl -sN -X POST -H 'Content-Type: application/json' -d '{"stream":true}' \
          "$url/chat/completions")
      cw+=("$w"); cr+=("$r"); cc+=("$c")
      read -r w r c < <(measure /bin/true)
      tw+=("$w")
    done
    med() { printf '%s\n' "$@" | median; }
    zwm=$(med "${zw[@]}"); cwm=$(med "${cw[@]}"); twm=$(med "${tw[@]}")
    zrm=$(med "${zr[@]}"); crm=$(med "${cr[@]}")
    zcm=$(med "${zc[@]}"); ccm=$(med "${cc[@]}")
    ms() { awk "BEGIN{printf \"%.1f\", $1/1000}"; }
    echo "stream 20000 chunks ($RUNS runs each, medians): zelkor run $(ms "$zwm") ms vs curl -sN $(ms "$cwm") ms" \
      "(ratio $(awk "BEGIN{printf \"%.2f\", $zwm/($cwm>0?$cwm:1)}"), target <= 1.3); /bin/true $(ms "$twm") ms"
    echo "stream 20000 chunks: CPU zelkor ${zcm}s, curl ${ccm}s"
    echo "stream 20000 chunks: zelkor peak RSS $(awk "BEGIN{printf \"%.1f\", $zrm/1024}") MiB (curl $(awk "BEGIN{printf \"%.1f\", $crm/1024}") MiB, target < 12 MiB)"
  fi

  if want help; then
    times=()
    for i in $(seq 1 21); do
      s=$(date +%s%N); $B/zelkor help >/dev/null; e=$(date +%s%N)
      times+=("$(( (e - s) / 1000 ))")
    done
    m=$(printf '%s\n' "${times[@]}" | median)
    t=()
    for i in $(seq 1 21); do
      s=$(date +%s%N); /bin/true; e=$(date +%s%N)
      t+=("$(( (e - s) / 1000 ))")
    done
    tm=$(printf '%s\n' "${t[@]}" | median)
    echo "zelkor help, version file refused: median $(awk "BEGIN{printf \"%.2f\", $m/1000}") ms (process start of /bin/true: $(awk "BEGIN{printf \"%.2f\", $tm/1000}") ms; target < 10 ms)"
  fi
fi

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Google Benchmark programs of the other parts.
for prog in $B/bench/*_bench; do
  [ -x "$prog" ] || continue
  name=$(basename "$prog")
  want "$name" || continue
  echo "== $name"
  "$prog" --benchmark_counters_tabular=true
done
