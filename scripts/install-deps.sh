#!/usr/bin/env bash
# Installs every Debian 12 package the build and the tests need. Idempotent: when all are present
# it does not touch apt, so a warm run costs seconds.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl libsqlite3-dev sqlite3 nlohmann-json3-dev
  libopus-dev libspeex-dev libspeexdsp-dev libgsm1-dev libopencore-amrnb-dev libbcg729-dev
  libcodec2-dev libsamplerate0-dev libwebrtc-audio-processing-dev
  libevent-dev libpcre2-dev openjdk-17-jdk-headless junit5
  python3 iproute2 procps util-linux curl sox libsox-fmt-all ca-certificates
  tshark ffmpeg espeak-ng codec2 valgrind clang libclang-rt-14-dev lld mold
  python3-cryptography python3-openssl socat graphviz pcre2-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
