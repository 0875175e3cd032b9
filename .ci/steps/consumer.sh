#!/usr/bin/env bash
# The library as its users meet it: `cmake --install` into a fresh prefix,
# then the programs of examples/consumer built against that installed tree
# twice, through find_package(reelwick CONFIG) and through pkg-config (the
# static library too), and examples/python/write_movie.py through ctypes.
# Every movie they write must be the program's movie of the same pictures, to
# the byte, and ffprobe must count its frames. The shared library must carry
# its versioned SONAME, export the two APIs only and need no picture library.
#
# Run by .ci/run after the test suites, from the top of the work tree; it
# installs from build-ci when that build exists and configures a small build
# of its own otherwise. PYTHON names the Python with numpy; without it, the
# first of python3 and the system's /usr/bin/python3 (where Debian's
# python3-numpy goes) that has numpy.
set -euo pipefail
cd "$(dirname "$0")/../.."
python=${PYTHON:-}
if [[ -z $python ]]; then
  python=python3
  for candidate in python3 /usr/bin/python3; do
    if command -v "$candidate" >/dev/null && "$candidate" -c 'import numpy' 2>/dev/null; then
      python=$candidate
      break
    fi
  done
fi

for tool in cmake make pkg-config cc c++ readelf nm "$python"; do
  command -v "$tool" >/dev/null || { echo "consumer: $tool is missing" >&2; exit 1; }
done
"$python" -c 'import numpy' 2>/dev/null || {
  echo "consumer: $python has no numpy (apt-get install python3-numpy)" >&2
  exit 1
}

tmp=$(mktemp -d)
own_build=""
cleanup() {
  rm -rf "$tmp"
  if [ -n "$own_build" ]; then rm -rf "$own_build"; fi
}
trap cleanup EXIT

fail() {
  echo "consumer: $*" >&2
  exit 1
}

build=build-ci
if [ ! -x "$build/reelwick" ] || [ ! -e "$build/libreelwick.a" ]; then
  own_build=$(mktemp -d)
  build=$own_build
  cmake -S . -B "$build" -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
fi
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# What was installed, wherever GNUInstallDirs put the libraries.
pc=$(find "$prefix" -name reelwick.pc)
[ -n "$pc" ] || fail "cmake --install put no reelwick.pc under the prefix"
libdir=$(dirname "$(dirname "$pc")")
version=$("$prefix/bin/reelwick" --version 2>/dev/null | cut -d' ' -f2)
so_version=${version%.*} # 0.2.a -> 0.2, the project's version
for f in include/reelwick/reelwick.h include/reelwick/movie.h share/man/man3/reelwick.3 \
  "${libdir#"$prefix"/}/libreelwick.so.$so_version" "${libdir#"$prefix"/}/libreelwick.a" \
  "${libdir#"$prefix"/}/cmake/reelwick/reelwick-config.cmake" \
  "${libdir#"$prefix"/}/cmake/reelwick/reelwick-config-version.cmake"; do
  [ -f "$prefix/$f" ] || fail "cmake --install put no $f under the prefix"
done
[ -L "$libdir/libreelwick.so" ] || fail "no libreelwick.so link for -lreelwick"

so=$libdir/libreelwick.so.$so_version
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libreelwick.so.$so_version" ] || fail "the SONAME is '$soname'"
if readelf -d "$so" | grep NEEDED | grep -Eq 'spng|deflate|libz'; then
  fail "the library needs a picture library: $(readelf -d "$so" | grep NEEDED)"
fi
# Exported: the C functions, reelwick::movie's members, reelwick::error's
# type; nothing of the writer behind them.
others=$(nm -D --defined-only -C "$so" | cut -d' ' -f3- |
  grep -Ev '^(reelwick_[a-z_]+|reelwick::movie::(~?movie|operator=|add_frame|close|frames|bytes)\(.*|(typeinfo|typeinfo name|vtable) for reelwick::error)$' || true)
[ -z "$others" ] || fail "the library exports more than its two APIs:"$'\n'"$others"

# The program's movie of the sweep that every example draws: frame k, pixel
# (x, y) is (4x + 8k, 5y, 128) modulo 256, 64x48, 25 frames a second.
"$python" - "$tmp/pictures" <<'EOF'
import os, sys
import numpy as np
out = sys.argv[1]
os.makedirs(out)
x = np.arange(64)[np.newaxis, :]
y = np.arange(48)[:, np.newaxis]
for k in range(10):
    f = np.empty((48, 64, 3), np.uint8)
    f[..., 0] = (x * 4 + k * 8) % 256
    f[..., 1] = (y * 5) % 256
    f[..., 2] = 128
    with open(f"{out}/p{k:02}.ppm", "wb") as p:
        p.write(b"P6\n64 48\n255\n" + f.tobytes())
EOF
"$prefix/bin/reelwick" -q -rate 25 -file "$tmp/program.avi" "$tmp/pictures"/p*.ppm

check_movie() { # what, movie
  [ -s "$2" ] || fail "$1 wrote no movie"
  cmp -s "$2" "$tmp/program.avi" || fail "$1's movie is not the program's movie of its pictures"
  if command -v ffprobe >/dev/null; then
    local n
    n=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
      -of csv=p=0 "$2")
    [ "$n" = 10 ] || fail "ffprobe reads $n frames of the movie of $1, not 10"
  fi
  echo "consumer: $1: the program's movie, to the byte"
}

echo "== find_package(reelwick CONFIG)"
cmake -S examples/consumer -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
for p in sweep_cpp sweep_c sweep_c_static; do
  "$tmp/cmake/$p" "$tmp/cmake-$p.avi" || fail "$p (CMake) ended with $?"
  check_movie "$p (CMake)" "$tmp/cmake-$p.avi"
done
# The static build must not need the shared library.
if readelf -d "$tmp/cmake/sweep_c_static" | grep -q 'libreelwick'; then
  fail "sweep_c_static (CMake) needs the shared library"
fi

echo "== pkg-config"
mkdir "$tmp/make"
cp examples/consumer/Makefile examples/consumer/sweep.c examples/consumer/sweep.cpp "$tmp/make/"
PKG_CONFIG_PATH=$(dirname "$pc") make -s -C "$tmp/make" >/dev/null
for p in sweep_cpp sweep_c sweep_c_static; do
  "$tmp/make/$p" "$tmp/make-$p.avi" || fail "$p (pkg-config) ended with $?"
  check_movie "$p (pkg-config)" "$tmp/make-$p.avi"
done
if readelf -d "$tmp/make/sweep_c_static" | grep -q 'libreelwick'; then
  fail "sweep_c_static (pkg-config) needs the shared library"
fi

echo "== Python (ctypes and numpy)"
"$python" examples/python/write_movie.py "$tmp/python-arg.avi" "$libdir/libreelwick.so" >/dev/null
check_movie "write_movie.py (library named)" "$tmp/python-arg.avi"
REELWICK_LIBRARY=$so "$python" examples/python/write_movie.py "$tmp/python-env.avi" >/dev/null
check_movie "write_movie.py (REELWICK_LIBRARY)" "$tmp/python-env.avi"

echo "consumer: the installed library builds and runs through CMake, pkg-config and Python"
