#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the program need.
# Only what is missing is installed; nothing is downloaded outside apt.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev
  libboost-dev libzip-dev zlib1g-dev libexpat1-dev libsystemd-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libdeflate-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  curl python3 iproute2 util-linux procps
  xvfb xauth x11-apps x11-utils xdotool imagemagick fonts-dejavu-core
  dpkg-dev file desktop-file-utils lintian
  chromium chromium-driver python3-selenium
  nginx-light openssl
)
if [ "${1:-}" = "--bench" ]; then
  PKGS+=(wrk python3-pil)
fi
# make system-test: a Debian root booted with systemd-nspawn.
if [ "${1:-}" = "--system" ]; then
  PKGS+=(debootstrap systemd-container)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
