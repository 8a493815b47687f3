#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test the launcher.
# Idempotent: a second run installs nothing new.
set -euo pipefail

packages=(
  build-essential cmake pkg-config gettext
  libwxgtk3.2-dev libzeroc-ice-dev libexpat1-dev libssl-dev libsodium-dev libzstd-dev
  zeroc-icepatch2 zeroc-icegrid zeroc-ice-utils
  googletest libgtest-dev
  xvfb xauth xdotool x11-apps imagemagick openssl bc
  locales fonts-dejavu-core fonts-wqy-zenhei fonts-wine
  g++-mingw-w64-i686 g++-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-posix wine wine64
  dpkg-dev zip autoconf automake libtool
  clang libclang-rt-dev
  time zstd
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Chinese translation is only picked up when the system knows the locale.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
  if ! grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'zh_CN.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi
