#!/usr/bin/env bash
# The read library as others get it: installs the component dev of the build into a
# temporary prefix, builds the example program of examples/ against that copy alone (through
# pkg-config, or through find_package), runs it on a store that the built kaltro makes, and
# compares its output byte for byte. Exit status 77 (skipped) when pkg-config is absent.
#   install_test.sh pkg-config|find_package BUILD_DIR EXAMPLES_DIR KALTRO CXX [FLAGS]
set -euo pipefail
route=$1 build=$2 examples=$3 kaltro=$4 cxx=$5 flags=${6:-}

if [ "$route" = pkg-config ] && ! command -v pkg-config >/dev/null; then
  echo "pkg-config is not installed (Debian: apt-get install pkg-config): skipped"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" --component dev >/dev/null
# The header, the library and the two package files; no program.
find "$prefix" -type f | sed "s|^$prefix/||" | sort > "$tmp/installed"
grep -qx 'include/kaltro/store.h' "$tmp/installed"
grep -Eqx 'lib.*/libkaltro\.a' "$tmp/installed"
grep -Eqx 'lib.*/pkgconfig/kaltro\.pc' "$tmp/installed"
grep -Eqx 'lib.*/cmake/kaltro/kaltroConfig\.cmake' "$tmp/installed"
if grep -q '^bin/' "$tmp/installed"; then
  echo "the component dev installs a program:"; cat "$tmp/installed"; exit 1
fi

# The store: 36 primes up to 151 in pages of 10, the last page partly filled.
mkdir "$tmp/store"
echo "size 10 prefix prime freq 5 debug 0 interact 0 unique u create 0 quota 5" > "$tmp/store/config.klt"
for run in 1 2 3 4; do (cd "$tmp/store" && "$kaltro" G >/dev/null); done

# Only the example's own directory: nothing of the source tree but it.
cp -r "$examples" "$tmp/example"
case $route in
  pkg-config)
    export PKG_CONFIG_PATH=$(dirname "$(grep -E 'pkgconfig/kaltro\.pc$' "$tmp/installed" | sed "s|^|$prefix/|")")
    # shellcheck disable=SC2046,SC2086
    "$cxx" -std=c++17 $flags -o "$tmp/example/primes_of_a_store" "$tmp/example/primes_of_a_store.cpp" \
      $(pkg-config --cflags --libs kaltro)
    program=$tmp/example/primes_of_a_store
    ;;
  find_package)
    cmake -S "$tmp/example" -B "$tmp/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
    cmake --build "$tmp/example-build" >/dev/null
    program=$tmp/example-build/primes_of_a_store
    ;;
  *)
    echo "unknown route $route"; exit 2 ;;
esac

"$program" "$tmp/store" > "$tmp/out"
cat > "$tmp/expected" <<'END'
store: 36 primes in 4 pages of 10, up to 151
the 25th prime: 97
primes up to 100: 25
91 is prime: no
primes from 100 to 150: 101 103 107 109 113 127 131 137 139 149 (sum 1216)
verified: 36 primes in 4 pages, 2 to 151
error: the store holds 36 primes, up to 151
END
if ! cmp -s "$tmp/out" "$tmp/expected"; then
  echo "the example printed:"; cat "$tmp/out"; echo "instead of:"; cat "$tmp/expected"; exit 1
fi
cat "$tmp/out"
