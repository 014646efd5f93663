#!/usr/bin/env bash
# Builds in Release and prints each benchmark figure beside its reference,
# measured in the same run. Usage: bench/run.sh [filter]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELKOR_BUILD_TESTS=OFF -DZELKOR_BUILD_BENCH=ON >/dev/null
# The machine is shared: two build jobs at most.
cmake --build build/bench --target zelkor bench_fake_server bench_curl_get_ref -j2 >/dev/null
B=build/bench
filter="${1:-}"
want() { [ -z "$filter" ] || [[ "$1" == *"$filter"* ]]; }
if [ -z "$filter" ] || ! { want stream || want help || want grep; }; then cmake --build build/bench -j2 >/dev/null; fi
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Whole-process figures of the one-shot program (bench/one_shot.sh).
figures=()
for f in help stream grep stream-json; do want "$f" && figures+=("$f"); done
if ((${#figures[@]})); then ./bench/one_shot.sh "$B" "${figures[@]}"; fi

# The web page's start time in headless Chromium, beside the zelkor binary
# named by ZELKOR_REFERENCE (an earlier build) when it is set.
if want page_load && command -v node >/dev/null && [ -x /usr/bin/chromium ]; then
  NODE_PATH=web/node_modules node bench/web_page_load.cjs "$B/zelkor" ${ZELKOR_REFERENCE:+"$ZELKOR_REFERENCE"}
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
