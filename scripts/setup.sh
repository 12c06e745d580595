#!/usr/bin/env bash
# Installs the Debian packages that building qor and running its tests need.
# Idempotent and non-interactive: packages already present are left alone.
# Another account than root needs sudo only while packages are missing: it
# installs them with "sudo apt-get"; without sudo, the script names them
# and the command that root can run instead.
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build pkg-config
  libssl-dev libssh-dev nlohmann-json3-dev libre2-dev libcpp-httplib-dev
  libpugixml-dev libzip-dev libgtest-dev libgmock-dev libmicrohttpd-dev zlib1g-dev
)
test_pkgs=(
  openssh-server openssh-client python3-asyncssh tinyproxy stunnel4 openssl
  procps time chromium iproute2
)

want=("${build_pkgs[@]}")
if [ "${1:-}" = "--tests" ]; then
  want+=("${test_pkgs[@]}")
fi

# The machine's Node.js may come with its own npm; only ask Debian for them when absent.
if [ "${1:-}" = "--tests" ] && ! command -v npm >/dev/null 2>&1; then
  want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup.sh: these packages are missing and this account has no sudo to install them:" >&2
      echo "  ${missing[*]}" >&2
      echo "Ask root to run: apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
  fi
  # Through env: sudo does not pass the caller's environment on.
  apt=($SUDO env DEBIAN_FRONTEND=noninteractive apt-get)
  "${apt[@]}" update -qq
  # The packaged sshd must not start: the tests run their own instances.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser tests drive Debian's chromium through playwright-core (no
# browser download); the lock file pins it.
if [ "${1:-}" = "--tests" ]; then
  browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  if [ ! -d "$browser_tests/node_modules/playwright-core" ] ||
     [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules/.package-lock.json" ]; then
    (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
