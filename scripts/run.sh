#!/usr/bin/env bash
# Sets up, builds and starts Zelkor. Arguments go to zelkor unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >&2
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELKOR_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target zelkor >&2
exec ./build/release/zelkor "$@"
