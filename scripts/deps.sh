#!/usr/bin/env bash
# Installs what building and testing need, where it is missing (Debian, as root).
set -euo pipefail
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in build-essential cmake ninja-build g++ clang libasio-dev libgtest-dev libgmock-dev \
         libbenchmark-dev libssl-dev openssl iproute2 iptables iperf3 socat iputils-ping procps psmisc kmod tcpdump haproxy; do
  have_pkg "$p" || need+=("$p")
done
if ((${#need[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
