#!/usr/bin/env bash
# Checks that every project include under src/ points down the layer order:
# a file in src/<folder>/ may include "<other>/..." only when <other> is in
# its folder's row below. The CMake libraries declare the same order.
set -euo pipefail
cd "$(dirname "$0")/.."

rules='
core:   core text
text:   text core
store:  store core text
api:    api store core text
tools:  tools api store core text
mcp:    mcp tools api store core text
agents: agents mcp tools api store core text
checkpoints: checkpoints core text
tui:    tui core text
ui:     ui tui agents mcp checkpoints tools api store core text
web:    web ui tui agents mcp checkpoints tools api store core text
cli:    cli web ui tui agents mcp checkpoints tools api store core text
'
folders=$(find src -mindepth 1 -maxdepth 1 -type d -printf '%f\n')

# src/main.cpp wires everything and is not checked.
find src -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' -o -name '*.in' \) -print0 |
  xargs -0 grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^/"]+/' /dev/null |
  awk -v rules="$rules" -v folders="$folders" '
    BEGIN {
      n = split(rules, rows, "\n")
      for (i = 1; i <= n; i++) {
        if (split(rows[i], f, /[: ]+/) < 2) continue
        known[f[1]] = 1
        for (j = 2; j in f; j++) if (f[j] != "") ok[f[1] SUBSEP f[j]] = 1
      }
      m = split(folders, d, "\n")
      for (i = 1; i <= m; i++) if (d[i] != "") project[d[i]] = 1
      status = 0
    }
    {
      split($0, p, ":")
      file = p[1]; line = p[2]
      split(file, parts, "/"); folder = parts[2]
      match($0, /"[^\/"]+\//); target = substr($0, RSTART + 1, RLENGTH - 2)
      if (!(target in project)) next  # a generated header or a library of its own
      if (!(folder in known)) { print file ": folder " folder " has no row in scripts/check_layers.sh" > "/dev/stderr"; status = 1; next }
      if (!((folder SUBSEP target) in ok)) {
        print file ":" line ": " folder " may not include " target "/" > "/dev/stderr"; status = 1
      }
    }
    END {
      if (status == 0) print "layers: every include points down"
      exit status
    }'
