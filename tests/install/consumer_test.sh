#!/bin/bash
# Installs the build tree into a fresh prefix and builds a small project of another party against it,
# both through the CMake package and through pkg-config, as C99 and as C++17 with -pedantic; runs
# what it built and checks that the installed libraries export no C++ symbol of ours.
# Usage: consumer_test.sh <build tree> <consumer source> <work folder> [sanitizer flags]
set -euo pipefail
build=$1 src=$2 work=$3 san=${4:-}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

fail() { echo "FAIL: $*" >&2; exit 1; }

libdir=$prefix/lib
for lib in sonvekbridged sonvek-shared kestrixd; do
  real=$(readlink -f "$libdir/lib$lib.so")
  soname=$(objdump -p "$real" | awk '/SONAME/ {print $2}')
  [[ $soname == lib$lib.so.* ]] || fail "lib$lib.so has no versioned soname ($soname)"
  [ -e "$libdir/$soname" ] || fail "$soname is not installed"
  # Instantiations of the standard library's templates are still exported (vague linkage); no
  # C++ name of ours may be.
  cxx=$(nm -D --defined-only "$real" | awk '$3 ~ /^_Z/ {print $3}' | c++filt |
        grep -Ev '^([^:(]+ )?(std|__gnu_cxx)::' || true)
  [ -z "$cxx" ] || fail "lib$lib.so exports C++ symbols of ours: $(echo "$cxx" | head -5)"
done
for prog in kestrixd sonvekbridged; do
  [ -x "$prefix/bin/$prog" ] || fail "program $prog is not installed in bin/"
done
for h in "$prefix"/include/sonvek/*.h; do
  case $(basename "$h") in ConfigurationObjects*) fail "C++-only header $(basename "$h") installed";; esac
done
grep -q rpath "$libdir/pkgconfig/sonvekbridged.pc" && fail "the pkg-config file hard-codes an rpath"

# Through the CMake package.
cmake -S "$src" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san" >"$work/configure.log"
cmake --build "$work/cmake" -j 2 >"$work/build.log" || { cat "$work/build.log"; fail "the CMake package build failed"; }
c_out=$("$work/cmake/consumer_c")
cxx_out=$("$work/cmake/consumer_cxx")
[ "$c_out" = "$cxx_out" ] || fail "C and C++ see different layouts: '$c_out' / '$cxx_out'"

# Through pkg-config: no rpath in the file, so the loader is told where the library is.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
gcc -std=c99 -pedantic -Wall -Wextra -Werror $san "$src/consumer.c" $(pkg-config --cflags --libs sonvekbridged) \
    -o "$work/pc_c"
# shellcheck disable=SC2046
g++ -std=c++17 -pedantic -Wall -Wextra -Werror $san "$src/consumer.cpp" $(pkg-config --cflags --libs sonvekbridged) \
    -o "$work/pc_cxx"
pc_c=$(LD_LIBRARY_PATH=$libdir "$work/pc_c")
pc_cxx=$(LD_LIBRARY_PATH=$libdir "$work/pc_cxx")
[ "$pc_c" = "$c_out" ] && [ "$pc_cxx" = "$c_out" ] || fail "pkg-config builds differ: '$pc_c' / '$pc_cxx'"
echo "consumer project built and ran both ways: $c_out"
