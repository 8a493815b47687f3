#!/usr/bin/env bash
# Builds the launcher for 64-bit Windows with mingw-w64:
#   DIR/launcher.exe, its catalog where the program finds it
#   (DIR/share/locale/zh_CN/LC_MESSAGES/), and DIR/launcher-windows.zip
#   for a publisher (the program, the catalog, a sample start.xml, a read-me).
#
#   scripts/build-windows.sh [DIR]     (default DIR: build-windows)
#
# Its libraries (wxWidgets MSW, Ice with IcePatch2, bzip2, expat, libsodium, zstd)
# are built from Debian's source packages, fetched through an apt
# configuration of the script's own (the machine's sources are only read),
# patched with the small files in scripts/windows/. Each one is kept in a
# cache that every checkout on the machine shares, keyed by its version, its
# flags and its patches, so a second run (or another clone) only builds the
# launcher: $LAUNCHER_WINDOWS_DEPS, else ${XDG_CACHE_HOME:-~/.cache}/launcher/windows-deps.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

dir=
for arg in "$@"; do
  case $arg in
    -*) echo "build-windows.sh: unknown option $arg" >&2; exit 2 ;;
    *) dir=$arg ;;
  esac
done
dir=$(realpath -m "${dir:-build-windows}")
jobs=${JOBS:-2}
triple=x86_64-w64-mingw32
toolchain=$source_dir/scripts/windows/toolchain-x86_64.cmake
patches=$source_dir/scripts/windows

for tool in $triple-gcc-posix $triple-g++-posix $triple-windres $triple-windmc \
            slice2cpp msgfmt cmake apt-get dpkg-source zip autoreconf; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-windows.sh: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

mkdir -p "$dir"
deps=${LAUNCHER_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/launcher/windows-deps}
# One build of the cache at a time: two checkouts may run this together.
mkdir -p "$deps"
exec 9>"$deps/.lock"
flock 9
# ccache, when there is one, for Ice and the launcher: a fresh clone on the
# same machine (CI) finds what an earlier one compiled. Not for wxWidgets:
# its configure script computes wrong type sizes through ccache.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$source_dir}
fi
mkdir -p "$deps/src"
started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)"; }

# --- Debian's source packages, through apt settings of our own ---
apt_dir=$deps/apt
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
apt_prepare() {
  # Once a run ($$ is the same in every subshell).
  [ "$(cat "$apt_dir/.run" 2>/dev/null)" = "$$" ] && return
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  # The machine's own archives, each also as a source archive.
  : >"$apt_dir/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list"
  fi
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$apt_dir/sources.list.d/${f##*/}"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/${f##*/}"
  done
  apt-get "${apt_opts[@]}" -qq update
  echo $$ >"$apt_dir/.run"
}

# unpack PACKAGE VERSION: unpacks that source package once below
# the cache's src/; fails when the archive no longer has it.
unpack() {
  local folder=$deps/src/$1-$2
  [ -f "$folder/.unpacked" ] && return 0
  apt_prepare
  rm -rf "$folder" && mkdir -p "$folder"
  (cd "$folder" && apt-get "${apt_opts[@]}" -qq --download-only source "$1=$2" >/dev/null 2>&1 &&
     dpkg-source --no-check -q -x ./*.dsc tree >/dev/null 2>&1) || { rm -rf "$folder"; return 1; }
  touch "$folder/.unpacked"
}

# resolve PACKAGE BINARY: the version of source package PACKAGE to build,
# remembered once unpacked. Preferably the one the installed BINARY was built
# from, so the Windows build uses the release the Linux build does (slice2cpp
# must match Ice); otherwise the newest the archive still serves.
resolve() {
  local package=$1 binary=$2 remembered=$deps/src/$1.version version
  if [ -f "$remembered" ] && [ -f "$deps/src/$package-$(cat "$remembered")/.unpacked" ]; then
    cat "$remembered"; return 0
  fi
  apt_prepare
  local installed candidates
  installed=$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)
  candidates=$(apt-cache "${apt_opts[@]}" showsrc "$package" | sed -n 's/^Version: //p' | sort -rVu)
  for version in $installed $candidates; do
    if unpack "$package" "$version"; then
      echo "$version" >"$remembered"; echo "$version"; return 0
    fi
  done
  echo "build-windows.sh: no version of the source package $package can be fetched" >&2
  return 1
}

# patched_tree NAME PACKAGE VERSION: the source tree with scripts/windows/NAME*.patch
# applied (unpacked afresh when those patches changed); prints its folder.
patched_tree() {
  local name=$1 package=$2 version=$3 tree=$deps/src/$2-$3/tree stamp
  stamp=$(cat "$patches/$name"*.patch 2>/dev/null | sha256sum | cut -c1-12)
  if [ "$(cat "$tree/.patched" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$deps/src/$package-$version"
    unpack "$package" "$version" || return 1
    for p in "$patches/$name"*.patch; do
      [ -f "$p" ] || continue
      patch -d "$tree" -p1 -s <"$p" || { echo "build-windows.sh: ${p##*/} does not apply" >&2; return 1; }
    done
    echo "$stamp" >"$tree/.patched"
  fi
  echo "$tree"
}

# The cache key of one library: its version, its build recipe and patches,
# and the compiler.
compiler_version=$($triple-g++-posix --version | head -1)
key() {
  { printf '%s\n' "$@" "$compiler_version"; find "$patches" -path "$patches/$1*" -type f | sort | xargs -r cat; } | sha256sum | cut -c1-12
}

# configure_and_make PREFIX SOURCE FLAGS...: a library with a configure
# script, built outside its source for Windows and installed into PREFIX.
configure_and_make() {
  local prefix=$1 src=$2
  shift 2
  rm -rf "$prefix" "$prefix.build"
  mkdir -p "$prefix.build"
  (cd "$prefix.build" &&
     "$src/configure" --host=$triple --prefix="$prefix" "$@" \
       CC=$triple-gcc-posix CXX=$triple-g++-posix >configure.log 2>&1 ||
       { tail -30 configure.log >&2; exit 1; }
   make -j "$jobs" >make.log 2>&1 || { tail -30 make.log >&2; exit 1; }
   make install >/dev/null) || exit 1
  rm -rf "$prefix.build"
  touch "$prefix/.built"
}

# --- bzip2 ---
bzip2_version=$(resolve bzip2 libbz2-dev)
bzip2_flags="-O2 -D_FILE_OFFSET_BITS=64"
bzip2_prefix=$deps/bzip2-$bzip2_version-$(key bzip2 "$bzip2_version" "$bzip2_flags")
if [ ! -f "$bzip2_prefix/.built" ]; then
  step "bzip2 $bzip2_version"
  src=$(patched_tree bzip2 bzip2 "$bzip2_version")
  rm -rf "$bzip2_prefix" "$bzip2_prefix.build"
  mkdir -p "$bzip2_prefix/include" "$bzip2_prefix/lib" "$bzip2_prefix.build"
  # Its makefile builds the command-line tools too; the library is six files.
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    $triple-gcc-posix $bzip2_flags -c "$src/$f.c" -o "$bzip2_prefix.build/$f.o"
  done
  $triple-ar rcs "$bzip2_prefix/lib/libbz2.a" "$bzip2_prefix.build"/*.o
  cp "$src/bzlib.h" "$bzip2_prefix/include/"
  rm -rf "$bzip2_prefix.build"
  touch "$bzip2_prefix/.built"
fi

# --- expat ---
expat_version=$(resolve expat libexpat1-dev)
expat_flags="-DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF"
expat_prefix=$deps/expat-$expat_version-$(key expat "$expat_version" "$expat_flags")
if [ ! -f "$expat_prefix/.built" ]; then
  step "expat $expat_version"
  src=$(patched_tree expat expat "$expat_version")
  [ -f "$src/expat/CMakeLists.txt" ] && src=$src/expat
  rm -rf "$expat_prefix" "$expat_prefix.build"
  # shellcheck disable=SC2086
  cmake -S "$src" -B "$expat_prefix.build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$expat_prefix" $expat_flags >/dev/null
  cmake --build "$expat_prefix.build" -j "$jobs" >/dev/null
  cmake --install "$expat_prefix.build" >/dev/null
  rm -rf "$expat_prefix.build"
  touch "$expat_prefix/.built"
fi

# --- wxWidgets: MSW, static, Unicode, only what the program uses ---
wx_version=$(resolve wxwidgets3.2 libwxgtk3.2-dev)
# Every feature off, then on again what the window, the question box, the
# catalog and the command line need; ole, regkey, wxdib, fontmap, xpm and
# button look unused but the MSW port needs them to build or to start
# (without ole it stops at start-up; without fontmap the catalog's UTF-8
# texts show garbled; the generic message box does not compile without
# button).
wx_flags="--with-msw --disable-shared --enable-unicode --disable-all-features
  --disable-debug --disable-tests --disable-sys-libs
  --without-regex --without-zlib --without-expat --without-libpng --without-libjpeg
  --without-libtiff --without-liblzma --without-nanosvg --without-libcurl
  --enable-intl --enable-cmdline --enable-log --enable-file --enable-ffile
  --enable-stdpaths --enable-datetime --enable-longlong --enable-streams
  --enable-textfile --enable-textbuf --enable-timer --enable-stopwatch
  --enable-threads --enable-exceptions --enable-dynlib --enable-dynamicloader
  --enable-ole --enable-dataobj --enable-variant --enable-regkey --enable-wxdib
  --enable-image --enable-xpm --enable-ico_cur --enable-fontmap
  --enable-menus --enable-menubar --enable-controls --enable-msgdlg --enable-button
  --enable-gauge --enable-stattext --enable-statbox --enable-statusbar
  --enable-display --enable-uxtheme"
wx_prefix=$deps/wxwidgets-$wx_version-$(key wxwidgets "$wx_version" "$wx_flags")
if [ ! -f "$wx_prefix/.built" ]; then
  step "wxWidgets $wx_version"
  src=$(patched_tree wxwidgets wxwidgets3.2 "$wx_version")
  # shellcheck disable=SC2086
  configure_and_make "$wx_prefix" "$src" $wx_flags
fi

# --- Ice: IceUtil, Ice and the IcePatch2 client library ---
# The release of the slice2cpp on this machine, so the generated code fits.
ice_version=$(resolve zeroc-ice zeroc-ice-compilers)
ice_flags="-DCMAKE_BUILD_TYPE=Release"
ice_prefix=$deps/ice-$ice_version-$(key ice "$ice_version" "$ice_flags" "${bzip2_prefix##*/}" "$(slice2cpp --version 2>&1)")
if [ ! -f "$ice_prefix/.built" ]; then
  step "Ice $ice_version"
  src=$(patched_tree ice zeroc-ice "$ice_version")
  rm -rf "$ice_prefix" "$ice_prefix.build"
  # shellcheck disable=SC2086
  cmake -S "$patches/ice" -B "$ice_prefix.build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" $ice_flags \
    -DICE_SOURCE="$src" -DICE_VERSION="${ice_version%%-*}" -DBZIP2_PREFIX="$bzip2_prefix" \
    -DCMAKE_INSTALL_PREFIX="$ice_prefix" "${launcher[@]}" >/dev/null
  cmake --build "$ice_prefix.build" -j "$jobs" >"$deps/ice.log" 2>&1 || { tail -30 "$deps/ice.log" >&2; exit 1; }
  cmake --install "$ice_prefix.build" >/dev/null
  rm -rf "$ice_prefix.build"
  touch "$ice_prefix/.built"
fi
prefixes="$bzip2_prefix;$expat_prefix;$wx_prefix;$ice_prefix"

# --- libsodium: the signature check of releases ---
sodium_version=$(resolve libsodium libsodium-dev)
sodium_flags="--disable-shared --enable-static --disable-pie"
sodium_prefix=$deps/libsodium-$sodium_version-$(key libsodium "$sodium_version" "$sodium_flags")
if [ ! -f "$sodium_prefix/.built" ]; then
  step "libsodium $sodium_version"
  src=$(patched_tree libsodium libsodium "$sodium_version")
  # Debian's source is the release's repository: no configure script yet.
  [ -x "$src/configure" ] || (cd "$src" && autoreconf -fi >/dev/null 2>&1) ||
    { echo "build-windows.sh: libsodium's configure script cannot be made" >&2; exit 1; }
  # shellcheck disable=SC2086
  configure_and_make "$sodium_prefix" "$src" $sodium_flags
fi
prefixes="$prefixes;$sodium_prefix"

# --- zstd: the deltas of large files; the launcher only decodes them ---
zstd_version=$(resolve libzstd libzstd-dev)
zstd_flags="-O2 -DZSTD_DISABLE_ASM"
zstd_prefix=$deps/zstd-$zstd_version-$(key zstd "$zstd_version" "$zstd_flags")
if [ ! -f "$zstd_prefix/.built" ]; then
  step "zstd $zstd_version"
  src=$(patched_tree zstd libzstd "$zstd_version")
  rm -rf "$zstd_prefix" "$zstd_prefix.build"
  mkdir -p "$zstd_prefix/include" "$zstd_prefix/lib" "$zstd_prefix.build"
  for f in "$src"/lib/common/*.c "$src"/lib/decompress/*.c; do
    # shellcheck disable=SC2086
    $triple-gcc-posix $zstd_flags -c "$f" -o "$zstd_prefix.build/$(basename "$f" .c).o"
  done
  $triple-ar rcs "$zstd_prefix/lib/libzstd.a" "$zstd_prefix.build"/*.o
  cp "$src/lib/zstd.h" "$src/lib/zstd_errors.h" "$zstd_prefix/include/"
  rm -rf "$zstd_prefix.build"
  touch "$zstd_prefix/.built"
fi
prefixes="$prefixes;$zstd_prefix"
step "libraries ready"

# --- the launcher ---
build=$dir/launcher-build
# pkg-config finds the Windows libsodium only, never the machine's own.
PKG_CONFIG_LIBDIR=$sodium_prefix/lib/pkgconfig PKG_CONFIG_PATH= \
cmake -S "$source_dir" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DWINDOWS_DEPS="$prefixes" -DwxWidgets_CONFIG_EXECUTABLE="$wx_prefix/bin/wx-config" -DwxWidgets_USE_STATIC=ON \
  -DLAUNCHER_BUILD_TESTS=OFF "${launcher[@]}" >"$dir/launcher-build.log" 2>&1 ||
  { tail -30 "$dir/launcher-build.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target launcher catalog >>"$dir/launcher-build.log" 2>&1 ||
  { grep -E 'error|Error' "$dir/launcher-build.log" | head -30 >&2; exit 1; }
# Its manifest (app/launcher.rc) lets Ice's and the C++ library's file calls
# take paths beyond 260 characters where Windows allows them; a build
# without it is refused.
if ! grep -aq '>true</longPathAware>' "$build/bin/launcher.exe"; then
  echo "build-windows.sh: launcher.exe carries no longPathAware manifest" >&2
  exit 1
fi
cp "$build/bin/launcher.exe" "$dir/launcher.exe"
# On Windows the library looks for catalogs beside the program.
rm -rf "$dir/zh_CN" && cp -r "$build/share/locale/zh_CN" "$dir/zh_CN"
step "launcher built"

# --- what a publisher ships ---
stage=$dir/zip/launcher
rm -rf "$dir/zip" && mkdir -p "$stage"
cp "$dir/launcher.exe" "$stage/" && cp -r "$dir/zh_CN" "$stage/"
cp "$patches/start.xml" "$patches/README.txt" "$stage/"
rm -f "$dir/launcher-windows.zip"
(cd "$dir/zip" && zip -qr -X "$dir/launcher-windows.zip" launcher)
rm -rf "$dir/zip"
step "done: $dir/launcher.exe, $dir/launcher-windows.zip"
