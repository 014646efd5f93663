#!/usr/bin/env bash
# Writes cmake/zelkor.order: the functions of the zelkor executable that
# `zelkor help` and `zelkor run` (a streamed answer and a tool round) execute,
# in the order they first run. The link places them side by side at the start
# of the program's code, so that a run touches a few pages of it instead of
# pages spread over the whole binary (each touched page brings its
# neighbours into memory). Names the program no longer has are ignored, so a
# stale list costs only memory; run this again after larger changes.
# Usage: bench/function_order.sh BUILD_DIR   (a Release build with the bench
# programs: bench/run.sh makes build/bench)
# CHECK=1 writes nothing and tells how many of the functions the runs execute
# the list misses (each one may cost the run pages of code that a current list
# would spare it), so that a stale list is noticed before it costs memory.
set -euo pipefail
B="$(cd "$1" && pwd)"
cd "$(dirname "$0")/.."
out=cmake/zelkor.order
tmp=$(mktemp -d)
[ "${CHECK:-0}" = 1 ] && { current="$out"; out="$tmp/zelkor.order"; }
servers=()
cleanup() {
  for s in "${servers[@]}"; do kill "$s" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }

export ZELKOR_VERSION_URL="http://127.0.0.1:9/version.txt" ZELKOR_CATALOG_URL="http://127.0.0.1:9/catalog"
unset ZELKOR_LOG HTTPS_PROXY HTTP_PROXY https_proxy http_proxy ALL_PROXY all_proxy

profiles=()
profile() {
  local name="$1"
  shift
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$tmp/$name.cg" "$B/zelkor" "$@" >/dev/null 2>&1
  profiles+=("$tmp/$name.cg")
}

profile help help
for mode in stream grep; do
  fifo="$tmp/fifo-$mode"
  mkfifo "$fifo"
  # As long as the benchmark's stream: code that runs only now and then (a
  # queue growing a block) is seen too.
  if [ "$mode" = stream ]; then "$B/bench/bench_fake_server" stream 20000 >"$fifo" & else "$B/bench/bench_fake_server" grep >"$fifo" & fi
  servers+=("$!")
  read -r port <"$fifo"
  mkdir -p "$tmp/data-$mode"
  printf '{"model":"bench-model","provider_url":"http://127.0.0.1:%s/v1","provider_api_key":"k"}' "$port" \
    >"$tmp/data-$mode/config.json"
  ZELKOR_DATA_DIR="$tmp/data-$mode" profile "$mode" run "$( [ "$mode" = stream ] && echo bench || echo grep)"
  # Again with the copies the first run kept (the catalog's, the model
  # list's): the path every later run takes.
  if [ "$mode" = stream ]; then ZELKOR_DATA_DIR="$tmp/data-$mode" profile "$mode-again" run bench; fi
done

python3 - "$B/zelkor" "$out" "${profiles[@]}" <<'PY'
import bisect, re, subprocess, sys
exe, out, files = sys.argv[1], sys.argv[2], sys.argv[3:]
# The entry point comes first; callgrind starts after it.
names, seen = ["_start"], {"_start"}
# callgrind gives the start-up code of the C runtime (_start, frame_dummy and
# their neighbours: symbols without a size) as bare addresses; they are named
# by the symbol at or below the address.
symbols = []
for line in subprocess.run(["nm", "-n", "--defined-only", exe], capture_output=True, text=True).stdout.splitlines():
    p = line.split()
    if len(p) == 3 and p[1] in "tTwW":
        symbols.append((int(p[0], 16), p[2]))
starts = [a for a, _ in symbols]
def named(name):
    if not name.startswith("0x"):
        return name
    i = bisect.bisect_right(starts, int(name, 16)) - 1
    return symbols[i][1] if i >= 0 and int(name, 16) - starts[i] < 4096 else ""
for f in files:
    objects, functions, current = {}, {}, None
    for line in open(f, errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
        if m:
            if m.group(3):
                objects[m.group(2)] = m.group(3)
            if m.group(1) == "ob":
                current = objects.get(m.group(2))
            continue
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if not m:
            continue
        if m.group(3):
            functions[m.group(2)] = m.group(3)
        if m.group(1) != "fn" or not current or current.rsplit("/", 1)[-1] != exe.rsplit("/", 1)[-1]:
            continue
        name = named(functions.get(m.group(2), "").split("'")[0])
        # callgrind also names code it has no symbol for ("(below main)").
        if name and not name.startswith("(") and " " not in name and name not in seen:
            seen.add(name)
            names.append(name)
with open(out, "w") as o:
    o.write("# The zelkor executable's functions in the order `zelkor help` and `zelkor run`\n")
    o.write("# first run them; written by bench/function_order.sh, read by the link.\n")
    o.write("\n".join(names) + "\n")
print(f"{out}: {len(names)} functions")
PY
if [ -n "${current:-}" ]; then
  missing=$( { grep -v '^#' "$out" | grep -vxF -f <(grep -v '^#' "$current") || true; } | wc -l)
  echo "$current misses $missing of the $(grep -vc '^#' "$out") functions help and run execute" \
    "(0 when current; regenerate with bench/function_order.sh BUILD_DIR)"
fi
