#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential binutils cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbz2-dev lzma-dev
  nlohmann-json3-dev libjsoncpp-dev libfmt-dev libcpuinfo-dev
  libjpeg62-turbo-dev libfreetype-dev libpng-dev ca-certificates
  libx11-dev libxtst-dev xvfb fonts-dejavu-core
  openssl python3 zip unzip p7zip-full libarchive-tools curl time
  clang-14 libfuzzer-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
