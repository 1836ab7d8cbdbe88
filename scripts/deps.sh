#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, only when one is missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config libssl-dev openssl libsqlite3-dev sqlite3
      libsystemd-dev  # sd_notify: readiness, status and watchdog under the service manager
      libgtest-dev libgmock-dev googletest python3
      clang clang-14 libclang-rt-14-dev  # the lock-contract check and the fuzz targets
      qt6-base-dev fonts-dejavu-core)  # the operator window; the font lets it draw text off-screen too
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
