#!/usr/bin/env bash
# Installs what the cross stages need, where it is missing (Debian, as root): for each
# target named (arm64, armhf) its architecture in dpkg, Debian's cross compiler, and the
# target's builds of the libraries we link (multiarch), plus qemu-user to run the tests.
# The runtime packages (libstdc++6, the sanitizer runtimes) are the multiarch ones: the
# tests run on the target's own loader and C library, not on the cross packages' copies.
#
#   bash scripts/deps-cross.sh arm64 armhf
set -euo pipefail
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
need=()
add_arch=()
have_pkg qemu-user || have_pkg qemu-user-static || need+=(qemu-user)
for target in "$@"; do
  case $target in
    arm64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
    *) echo "deps-cross.sh: unknown target $target" >&2; exit 2 ;;
  esac
  dpkg --print-foreign-architectures | grep -qx "$target" || add_arch+=("$target")
  pkgs=("g++-$triplet" "libssl-dev:$target" "libgtest-dev:$target" "libgmock-dev:$target"
        "libstdc++6:$target")
  # The armhf stage replays the fuzz corpus under ASan and UBSan.
  [[ $target == armhf ]] && pkgs+=("libasan8:$target" "libubsan1:$target")
  for p in "${pkgs[@]}"; do
    have_pkg "$p" || need+=("$p")
  done
done
if ((${#add_arch[@]} || ${#need[@]})); then
  for a in "${add_arch[@]}"; do dpkg --add-architecture "$a"; done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
