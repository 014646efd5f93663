#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: it only
# touches apt when something is missing, and then updates the package lists once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libpcre2-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libgumbo-dev libutf8proc-dev
  libkf5syntaxhighlighting-dev
  libsource-highlight-dev  # the second highlighting module, measured beside the first (bench/markdown_bench)
  zlib1g-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev tmux time
  ripgrep  # the reference of the grep benchmark
  dpkg-dev file  # the Debian package: cpack runs dpkg-shlibdeps and file
  clang libclang-rt-14-dev  # the fuzz targets (scripts/fuzz.sh)
  lld-16  # links zelkor with its functions in the order a run executes them
  libssl-dev  # the websocket handshake's digest (OpenSSL)
  fonts-dejavu-core  # the monospace font the web page ships (DejaVu Sans Mono)
  libgit2-dev  # the checkpoints' shadow repositories (opened at run time)
  chromium chromium-driver  # the page's browser test (no browser download)
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's browser assets (embedded into the program at build time) and the
# browser test's driver, from npm at the versions of web/package-lock.json.
# npm itself comes with Node.js where that is installed from its own packages.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
web_dir="$(cd "$(dirname "$0")/../web" && pwd)"
if ! cmp -s "$web_dir/package-lock.json" "$web_dir/node_modules/.zelkor-lock" 2>/dev/null; then
  (cd "$web_dir" && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.zelkor-lock)
fi

# The reference MCP servers the MCP client's tests run against, at the
# versions of tests/mcp/package-lock.json.
mcp_dir="$(cd "$(dirname "$0")/../tests/mcp" && pwd)"
if ! cmp -s "$mcp_dir/package-lock.json" "$mcp_dir/node_modules/.zelkor-lock" 2>/dev/null; then
  (cd "$mcp_dir" && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.zelkor-lock)
fi
