#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a
# bounded time, seeded from a scratch copy of its corpus in tests/fuzz/corpus
# (so runs never grow the tree). Exits non-zero when any target finds a
# crash, a leak, a timeout or runs out of memory; the input that did it is
# kept under build/fuzz/artifacts.
#
#   scripts/fuzz.sh                 every target, 30 s each
#   scripts/fuzz.sh patch html      only these
#   FUZZ_SECONDS=300 scripts/fuzz.sh
#
# To replay a finding: build/fuzz/tests/fuzz/zelkor_<target>_fuzz <input file>.
# Once fixed, its input goes into tests/fuzz/corpus/<target>/ and a test of
# the fault into the module's tests.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${FUZZ_SECONDS:-30}
BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
JOBS=${FUZZ_JOBS:-2}
ALL=(args sse patch input markdown html session history webwire)
if (($#)); then TARGETS=("$@"); else TARGETS=("${ALL[@]}"); fi

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELKOR_FUZZ=ON -DZELKOR_BUILD_TESTS=OFF >/dev/null
programs=()
for t in "${TARGETS[@]}"; do programs+=("zelkor_${t}_fuzz"); done
cmake --build "$BUILD" --target "${programs[@]}" -j "$JOBS"

artifacts="$(pwd)/$BUILD/artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=()
for t in "${TARGETS[@]}"; do
  corpus="$scratch/$t"
  mkdir -p "$corpus"
  cp -r "tests/fuzz/corpus/$t/." "$corpus/"
  log="$scratch/$t.log"
  echo "== fuzz $t (${SECONDS_EACH}s)"
  # Per input: 10 s and 2 GB at most. A finding stops the run at once.
  if (cd "$scratch" && "$OLDPWD/$BUILD/tests/fuzz/zelkor_${t}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$corpus") >"$log" 2>&1; then
    grep -E "^(Done|stat::number_of_executed_units)" "$log" | tail -1 || true
  else
    echo "!! $t found a problem:"
    grep -E -A20 "^==[0-9]+==|runtime error|^SUMMARY" "$log" | head -60 || tail -40 "$log"
    grep -E "Test unit written to" "$log" || true
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "Fuzz targets with findings: ${failed[*]}"
  exit 1
fi
echo "All fuzz targets ran clean."
