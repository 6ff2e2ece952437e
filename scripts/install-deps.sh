#!/usr/bin/env bash
# Installs, from Debian packages, everything the build, the tests and the demo need.
# Idempotent: packages already present are skipped without touching the network.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config python3 gzip openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev zlib1g-dev libxml2-dev rapidjson-dev libsqlite3-dev sqlite3 libarchive-dev libarchive-tools
  libpcre2-dev libplist-dev libplist-utils libsystemd-dev libudev-dev
  libsecret-1-dev libcurl4-openssl-dev librsync-dev libicu-dev
  dbus dbus-bin libglib2.0-bin libglib2.0-dev shared-mime-info libx11-dev libxss-dev gnome-keyring
  tinyproxy-bin microsocks
  clang libclang-rt-14-dev lld
  rdiff
  libgsf-bin python3-olefile ent
  libcups2-dev cups-daemon
  qt6-base-dev libqrencode-dev zbar-tools xvfb xauth desktop-file-utils python3-pyftpdlib
  dunst trayer
  xdg-utils
  libxcb1-dev libxcb-ewmh-dev openbox
  libreoffice-writer-nogui python3-uno
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
