#!/usr/bin/env bash
# Builds the Debian package on a Debian 12 machine: installs what the build and the packaging
# need, makes a Release build in build-package/ (tests off), runs cpack -G DEB there and checks
# the result with lintian. Prints the path of the .deb; exits non-zero when lintian reports an
# error. Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
# file: cpack's dependency scan (dpkg-shlibdeps) asks it what each installed file is;
# dpkg-dev: dpkg-shlibdeps itself; fakeroot: root-owned files in the archive; lintian: the check.
pkgs=(file dpkg-dev fakeroot lintian)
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

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O2 and the hardening flags, as Debian builds its packages (dpkg-buildflags). Not -O3: GCC 12
# there warns falsely about overlapping copies inside std::string, which -Werror makes errors.
release="-O2 -DNDEBUG -D_FORTIFY_SOURCE=2 -fstack-protector-strong"
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$release" \
      -DCMAKE_C_FLAGS_RELEASE="$release" -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" \
      -DVENDRIX_TESTS=OFF "${launcher[@]}"
cmake --build build-package
rm -f build-package/vendrix_*.deb
(cd build-package && cpack -G DEB)
deb=$(ls build-package/vendrix_*.deb)

# Warnings we accept, and why:
#   initial-upload-closes-no-bugs: the package is not uploaded to Debian.
#   no-manual-page: vendrix --help and the README describe every command.
#   maintainer-script-calls-systemctl: daemon-reload, the restart after an upgrade and the stop
#     on removal, each only where systemd runs; no debhelper is involved to generate them.
#   systemd-service-file-missing-documentation-key: the README is the documentation.
suppress=initial-upload-closes-no-bugs,no-manual-page,maintainer-script-calls-systemctl,systemd-service-file-missing-documentation-key
echo "lintian $deb:"
lintian --fail-on error --suppress-tags "$suppress" "$deb"
echo "$deb"
