#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test. Safe to run again:
# it asks apt only for what is missing.
set -euo pipefail

packages=(
  build-essential
  cmake
  python3
  ninja-build
  pkg-config
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  nlohmann-json3-dev
  libsqlite3-dev
  libcurl4-openssl-dev
  curl
  libssl-dev
  uuid-dev
  libzip-dev
  zlib1g-dev
  zip
  libvips-dev
  libjpeg62-turbo-dev
  libvips-tools
  libmsi-dev
  msitools
  libgcab-dev
  gcab
  libmagickcore-6.q16-6-extra
  imagemagick
  clang-format
  clang-16
  libclang-rt-16-dev
  chromium
  xvfb
  x11-utils
  xdotool
  libx11-dev
  openbox
  libsystemd-dev
  dbus-daemon
  libcanberra-dev
)

# One query for every package (one query each took about 6 s of every run): a package is present
# when its files are installed (the second letter of dpkg's state, as in "ii"); one that dpkg
# does not know at all, or knows only by its left-over configuration ("rc"), is missing.
declare -A installed=()
while read -r name status; do
  if [ "${status:1:1}" = i ]; then
    installed[$name]=1
  fi
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
