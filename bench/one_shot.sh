#!/usr/bin/env bash
# Whole-process figures of the one-shot program, each beside its reference
# measured in the same run, interleaved run by run so that a change in the
# machine's load hits both alike. Medians of RUNS runs.
#   help    zelkor help (version file refused) vs a C program doing libcurl's
#           set-up and the same single GET (bench_curl_get_ref)
#   stream  zelkor run over a 20,000-chunk stream vs curl -sN on the same
#           stream: wall time, CPU time, peak RSS
#   grep    zelkor run with one tool round grepping "static" in /usr/include
#           vs rg --sort path -n static /usr/include
#   stream-json  zelkor run --format stream-json over the 20,000-chunk stream
#           (one JSON line per piece) vs zelkor run in text format on it
#   grep-large  peak RSS of zelkor run with one tool round grepping a 2 GiB
#           sparse file (a line, 2 GiB of zero bytes, a line) vs the same
#           round over a file of those two lines alone
# Usage: bench/one_shot.sh BUILD_DIR [help|stream|grep|stream-json|grep-large]...
# PERF=1 adds `perf stat` task-clock figures (software counters: they work in
# virtual machines without hardware counters).
set -euo pipefail
B="$1"
shift
which=("$@")
[ ${#which[@]} -gt 0 ] || which=(help stream grep stream-json grep-large)
RUNS="${RUNS:-11}"
tmp=$(mktemp -d)
servers=()
cleanup() {
  for s in "${servers[@]}"; do kill "$s" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk "BEGIN{printf \"%.2f\", $1/($2>0?$2:1)}"; }
ms() { awk "BEGIN{printf \"%.1f\", $1/1000}"; }
mib() { awk "BEGIN{printf \"%.1f\", $1/1024}"; }

# One run: wall microseconds, peak RSS KiB, CPU seconds (user + system).
measure() {
  local s e out
  s=$(date +%s%N)
  out=$( { /usr/bin/time -f "%M %U %S" "$@" >/dev/null; } 2>&1 | tail -1)
  e=$(date +%s%N)
  read -r rss user sys <<<"$out"
  echo "$(( (e - s) / 1000 )) $rss $(awk "BEGIN{print $user + $sys}")"
}

# Starts a fake server in `mode` and points a fresh data directory at it.
start_server() {
  local mode="${TAG:-$1}" fifo="$tmp/fifo-${TAG:-$1}"
  mkfifo "$fifo"
  "$B/bench/bench_fake_server" "$@" >"$fifo" &
  servers+=("$!")
  read -r port <"$fifo"
  url="http://127.0.0.1:$port/v1"
  mkdir -p "$tmp/data-$mode"
  printf '{"model":"bench-model","provider_url":"%s","provider_api_key":"k"}' "$url" >"$tmp/data-$mode/config.json"
  export ZELKOR_DATA_DIR="$tmp/data-$mode" ZELKOR_CATALOG_URL="http://127.0.0.1:9/catalog"
}

export ZELKOR_VERSION_URL="http://127.0.0.1:9/version.txt"
unset ZELKOR_LOG HTTPS_PROXY HTTP_PROXY https_proxy http_proxy ALL_PROXY all_proxy


perf_line() {
  [ "${PERF:-0}" = 1 ] || return 0
  command -v perf >/dev/null || return 0
  local name="$1"
  shift
  local tc
  tc=$(perf stat -x, -e task-clock -r "$RUNS" "$@" 2>&1 >/dev/null | awk -F, '/task-clock/ {print $1}')
  echo "  perf stat: $name task-clock $tc ms (mean of $RUNS)"
}

for w in "${which[@]}"; do
  case "$w" in
  help)
    zt=(); rt=(); zr=(); rr=()
    for i in $(seq 1 "$RUNS"); do
      read -r t r c < <(measure "$B/zelkor" help); zt+=("$t"); zr+=("$r")
      read -r t r c < <(measure "$B/bench/bench_curl_get_ref" "$ZELKOR_VERSION_URL"); rt+=("$t"); rr+=("$r")
    done
    z=$(printf '%s\n' "${zt[@]}" | median); r=$(printf '%s\n' "${rt[@]}" | median)
    echo "help: zelkor help $(ms "$z") ms vs C libcurl GET $(ms "$r") ms (ratio $(ratio "$z" "$r"), target <= 1.15);" \
      "peak RSS $(mib "$(printf '%s\n' "${zr[@]}" | median)") vs $(mib "$(printf '%s\n' "${rr[@]}" | median)") MiB"
    perf_line "zelkor help" "$B/zelkor" help
    perf_line "C libcurl GET" "$B/bench/bench_curl_get_ref" "$ZELKOR_VERSION_URL"
    ;;
  stream)
    start_server stream 20000
    zw=(); zr=(); zc=(); cw=(); cr=(); cc=()
    curl_cmd=(curl -sN -X POST -H 'Content-Type: application/json' -d '{"stream":true}' "$url/chat/completions")
    for i in $(seq 1 "$RUNS"); do
      read -r w r c < <(measure "$B/zelkor" run bench); zw+=("$w"); zr+=("$r"); zc+=("$c")
      read -r w r c < <(measure "${curl_cmd[@]}"); cw+=("$w"); cr+=("$r"); cc+=("$c")
    done
    med() { printf '%s\n' "$@" | median; }
    zwm=$(med "${zw[@]}"); cwm=$(med "${cw[@]}"); zrm=$(med "${zr[@]}"); crm=$(med "${cr[@]}")
    echo "stream 20000 chunks: zelkor run $(ms "$zwm") ms vs curl -sN $(ms "$cwm") ms (ratio $(ratio "$zwm" "$cwm"), target <= 1.3)"
    echo "stream 20000 chunks: CPU zelkor $(med "${zc[@]}") s vs curl $(med "${cc[@]}") s"
    echo "stream 20000 chunks: peak RSS zelkor $(mib "$zrm") MiB vs curl $(mib "$crm") MiB (ratio $(ratio "$zrm" "$crm"), target <= 1.2)"
    perf_line "zelkor run" "$B/zelkor" run bench
    perf_line "curl -sN" "${curl_cmd[@]}"
    ;;
  grep)
    start_server grep
    zw=(); rw=()
    for i in $(seq 1 "$RUNS"); do
      read -r w r c < <(measure "$B/zelkor" run grep); zw+=("$w")
      read -r w r c < <(measure rg --sort path -n static /usr/include); rw+=("$w")
    done
    z=$(printf '%s\n' "${zw[@]}" | median); r=$(printf '%s\n' "${rw[@]}" | median)
    echo "grep tool round: zelkor run $(ms "$z") ms vs rg --sort path -n static /usr/include $(ms "$r") ms" \
      "(ratio $(ratio "$z" "$r"), target <= 2)"
    ;;
  stream-json)
    TAG=stream-json start_server stream 20000
    jw=(); tw=(); jc=(); tc=()
    for i in $(seq 1 "$RUNS"); do
      read -r w r c < <(measure "$B/zelkor" run --format stream-json bench); jw+=("$w"); jc+=("$c")
      read -r w r c < <(measure "$B/zelkor" run bench); tw+=("$w"); tc+=("$c")
    done
    med() { printf '%s\n' "$@" | median; }
    jwm=$(med "${jw[@]}"); twm=$(med "${tw[@]}")
    echo "stream 20000 chunks: zelkor run --format stream-json $(ms "$jwm") ms vs text $(ms "$twm") ms" \
      "(ratio $(ratio "$jwm" "$twm"), target <= 1.3); CPU $(med "${jc[@]}") s vs $(med "${tc[@]}") s"
    lines=$("$B/zelkor" run --format stream-json bench | wc -l)
    echo "stream 20000 chunks: stream-json wrote $lines lines"
    ;;
  grep-large)
    # Sparse: the 2 GiB take no disk; reading them costs the kernel's zero fill.
    mkdir -p "$tmp/large" "$tmp/small"
    printf 'hit first\n' >"$tmp/large/sparse.log"
    truncate -s 2G "$tmp/large/sparse.log"
    printf '\nhit last\n' >>"$tmp/large/sparse.log"
    printf 'hit first\n\nhit last\n' >"$tmp/small/small.log"
    TAG=grep-large start_server grep "$tmp/large" hit
    large_data="$ZELKOR_DATA_DIR"
    TAG=grep-small start_server grep "$tmp/small" hit
    small_data="$ZELKOR_DATA_DIR"
    lw=(); lr=(); sw=(); sr=()
    runs=$(( RUNS < 5 ? RUNS : 5 ))
    for i in $(seq 1 "$runs"); do
      read -r w r c < <(ZELKOR_DATA_DIR="$large_data" measure "$B/zelkor" run grep); lw+=("$w"); lr+=("$r")
      read -r w r c < <(ZELKOR_DATA_DIR="$small_data" measure "$B/zelkor" run grep); sw+=("$w"); sr+=("$r")
    done
    med() { printf '%s\n' "$@" | median; }
    lrm=$(med "${lr[@]}"); srm=$(med "${sr[@]}")
    echo "grep 2 GiB sparse file: peak RSS zelkor run $(mib "$lrm") MiB vs the same round on a 2-line file" \
      "$(mib "$srm") MiB (ratio $(ratio "$lrm" "$srm")); wall $(ms "$(med "${lw[@]}")") ms vs $(ms "$(med "${sw[@]}")") ms" \
      "(median of $runs)"
    ;;
  *) echo "unknown figure: $w" >&2; exit 2 ;;
  esac
done
