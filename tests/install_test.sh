#!/usr/bin/env bash
# The read library as others get it: installs the components lib and dev of the build into a
# temporary prefix, builds the example program of examples/ against that copy alone (through
# pkg-config, or through find_package; against the shared library, or the static one), runs
# it on a store that the built kaltro makes, and compares its output byte for byte. With the
# route "symbols" it checks instead what the installed library defines: the soname, only
# kaltro's names exported by the shared library, nothing outside namespace kaltro in either
# form but the standard library's own instances, and a program with a function of its own
# named like one inside the library (isSpace) links with both; and that kaltro-query, next to
# KALTRO, holds none of the library's page reader. Exit status 77 (skipped) when
# pkg-config is absent.
#   install_test.sh pkg-config|find_package|symbols BUILD_DIR EXAMPLES_DIR KALTRO CXX [FLAGS] [shared|static]
set -euo pipefail
route=$1 build=$2 examples=$3 kaltro=$4 cxx=$5 flags=${6:-} form=${7:-shared}

if [ "$route" = pkg-config ] && ! command -v pkg-config >/dev/null; then
  echo "pkg-config is not installed (Debian: apt-get install pkg-config): skipped"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" --component lib >/dev/null
cmake --install "$build" --prefix "$prefix" --component dev >/dev/null
# The header, the two libraries and the package files; no program.
find "$prefix" -type f -o -type l | sed "s|^$prefix/||" | sort > "$tmp/installed"
for file in 'include/kaltro/store\.h' 'lib.*/libkaltro\.a' 'lib.*/libkaltro\.so' 'lib.*/libkaltro\.so\.0' \
            'lib.*/pkgconfig/kaltro\.pc' 'lib.*/pkgconfig/kaltro-static\.pc' 'lib.*/cmake/kaltro/kaltroConfig\.cmake'; do
  if ! grep -Eqx "$file" "$tmp/installed"; then
    echo "not installed: $file"; cat "$tmp/installed"; exit 1
  fi
done
if grep -q '^bin/' "$tmp/installed"; then
  echo "the components lib and dev install a program:"; cat "$tmp/installed"; exit 1
fi
# Nor what only the Debian packages hold (their overrides of lintian, their doc directories):
# a plain installation has none of it either.
if grep -q '^share/' "$tmp/installed"; then
  echo "the components lib and dev install files of share/:"; cat "$tmp/installed"; exit 1
fi
libdir=$prefix/$(grep -E 'libkaltro\.so\.0$' "$tmp/installed" | xargs dirname)

if [ "$route" = symbols ]; then
  readelf -d "$libdir/libkaltro.so.0" | grep -q 'Library soname: \[libkaltro\.so\.0\]' ||
    { echo "libkaltro.so.0 has not the soname libkaltro.so.0:"; readelf -d "$libdir/libkaltro.so.0"; exit 1; }
  # Exported by the shared library: kaltro's names alone, with their type information.
  nm -D -C --defined-only "$libdir/libkaltro.so.0" | cut -d' ' -f3- |
    grep -Ev '^((typeinfo|typeinfo name|vtable) for )?kaltro::' > "$tmp/foreign" || true
  if [ -s "$tmp/foreign" ]; then
    echo "libkaltro.so.0 exports names outside namespace kaltro:"; cat "$tmp/foreign"; exit 1
  fi
  # Defined for the linker in either form: nothing outside namespace kaltro but the
  # instances of the standard library's templates and inline functions, which every program
  # may hold too. Read from the mangled names: a name in kaltro, std or __gnu_cxx (with its
  # type information, virtual table, local statics and their guards), or the standard
  # operators new and delete of a place.
  own='^_Z(GV)?Z?(T[ISV])?N?[KRO]*(6kaltro|S[a-z]?|9__gnu_cxx)|^_Z(nw|na|dl|da)'
  for library in "$libdir/libkaltro.so.0" "$libdir/libkaltro.a"; do
    nm --defined-only -g "$library" | grep -E '^[0-9a-f]+ ' | cut -d' ' -f3- | grep -Ev "$own" |
      c++filt > "$tmp/foreign" || true
    if [ -s "$tmp/foreign" ]; then
      echo "$(basename "$library") defines names outside namespace kaltro:"; cat "$tmp/foreign"; exit 1
    fi
  done
  # kaltro-query reads the store through libkaltro.so.0: it holds no page reader of its own,
  # and no constructor of kaltro::Error, which would take the place of the library's.
  nm -C --defined-only "$(dirname "$kaltro")/kaltro-query" | cut -d' ' -f3- |
    grep -E '^kaltro::(Error::Error\(|detail::StorePages::)' > "$tmp/foreign" || true
  if [ -s "$tmp/foreign" ]; then
    echo "kaltro-query defines names of the read library:"; cat "$tmp/foreign"; exit 1
  fi
  # A program with a function of its own that has the name of one of the library's.
  cat > "$tmp/clash.cpp" <<'END'
#include <kaltro/store.h>
#include <cstdio>
bool isSpace(char c) { return c == '_'; }
int main(int argc, char **argv)
{
    try {
        std::printf("%d %d\n", isSpace('_') ? 1 : 0, kaltro::Store(argc > 1 ? argv[1] : ".").nth(1));
    } catch (const kaltro::Error &e) {
        std::printf("%s\n", e.what());
    }
}
END
  for library in "-L$libdir -lkaltro" "$libdir/libkaltro.a -pthread"; do
    # shellcheck disable=SC2086
    "$cxx" -std=c++17 $flags -I"$prefix/include" -o "$tmp/clash" "$tmp/clash.cpp" $library
    out=$(LD_LIBRARY_PATH=$libdir "$tmp/clash" "$tmp")
    if [ "$out" != 'cannot read "prime.ctl": No such file or directory' ]; then
      echo "the program with its own isSpace, linked with $library, printed: $out"; exit 1
    fi
  done
  echo "libkaltro.so.0 (soname libkaltro.so.0) and libkaltro.a define only kaltro's names and the standard library's"
  exit 0
fi

# The store: 36 primes up to 151 in pages of 10, the last page partly filled.
mkdir "$tmp/store"
echo "size 10 prefix prime freq 5 debug 0 interact 0 unique u create 0 quota 5" > "$tmp/store/config.klt"
for run in 1 2 3 4; do (cd "$tmp/store" && "$kaltro" G >/dev/null); done

# Only the example's own directory: nothing of the source tree but it.
cp -r "$examples" "$tmp/example"
case $route in
  pkg-config)
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    package=kaltro
    [ "$form" = static ] && package=kaltro-static
    # shellcheck disable=SC2046,SC2086
    "$cxx" -std=c++17 $flags -o "$tmp/example/primes_of_a_store" "$tmp/example/primes_of_a_store.cpp" \
      $(pkg-config --cflags --libs $package)
    program=$tmp/example/primes_of_a_store
    ;;
  find_package)
    cmake -S "$tmp/example" -B "$tmp/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DKALTRO_EXAMPLE_STATIC="$([ "$form" = static ] && echo ON || echo OFF)" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
    cmake --build "$tmp/example-build" >/dev/null
    program=$tmp/example-build/primes_of_a_store
    ;;
  *)
    echo "unknown route $route"; exit 2 ;;
esac

# The program uses the form it was built against: the shared library by its soname (found
# in the temporary prefix), or none.
if [ "$form" = shared ]; then
  readelf -d "$program" | grep -q 'Shared library: \[libkaltro\.so\.0\]' ||
    { echo "the example does not use libkaltro.so.0"; exit 1; }
elif readelf -d "$program" | grep -q 'libkaltro'; then
  echo "the example built against the static library uses the shared one"; exit 1
fi
LD_LIBRARY_PATH=$libdir "$program" "$tmp/store" > "$tmp/out"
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
