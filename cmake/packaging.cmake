# Installation and the Debian packages.
#
# `cmake --install` puts the two programs in bin, their manual pages in share/man/man1, their
# bash completions in share/bash-completion/completions and the licence and the changelog in
# share/doc/kaltro: the component `runtime`. The read library's header, library and package
# files are the component `dev`. The tests, the benchmark and the fuzz targets stay in the
# build directory.
#
# `cpack` in the build directory (or `cmake --build build --target package`) makes one
# Debian package of each component for /usr: kaltro and kaltro-dev. The manual pages and
# the changelog are compressed in the package as Debian keeps them, the licence becomes the
# machine-readable copyright file, and the dependencies are those dpkg-shlibdeps finds.

set(KALTRO_PACKAGING_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(KALTRO_PACKAGE_MAINTAINER "the kaltro developers" CACHE STRING
  "Maintainer field of the Debian packages: a name and, if there is one, <an address>")

# The copyright file in the machine-readable format, made from LICENSE so the licence
# text lives once.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kaltro_license)
if(NOT kaltro_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(Permission [^\n].*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no copyright line followed by the permission notice")
endif()
set(kaltro_copyright_holder "${CMAKE_MATCH_1}")
string(REPLACE "\n" "\n " kaltro_license_text " ${CMAKE_MATCH_2}")
string(REPLACE "\n \n" "\n .\n" kaltro_license_text "${kaltro_license_text}")
file(WRITE ${KALTRO_PACKAGING_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${kaltro_copyright_holder}
License: Expat
${kaltro_license_text}
")

# The changelog's newest entry must be this version's.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog kaltro_changelog_top LIMIT_COUNT 1)
if(NOT kaltro_changelog_top MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not the one of version "
    "${PROJECT_VERSION}: ${kaltro_changelog_top}")
endif()

# Every file installed lies in one of the two packages.
get_cmake_property(kaltro_components COMPONENTS)
list(REMOVE_ITEM kaltro_components runtime lib dev python)
if(kaltro_components)
  message(FATAL_ERROR "install rules outside the components runtime and dev: ${kaltro_components}")
endif()

install(TARGETS kaltro kaltro-query RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES kaltro.1 kaltro-query.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES completions/kaltro completions/kaltro-query
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)

# Each package has its own copyright file and changelog; an installation takes them once, in
# share/doc/kaltro, with the component runtime.
#
# The kaltro developers have no mail address, and the packages name them without one rather
# than with a made-up one. Lintian wants an address in the maintainer field and in the
# changelog's signature; each package tells it so in its overrides, which only the packages
# take. A maintainer given with an address needs no override of the field.
#
# What only the packages hold is laid out here, in packaging/COMPONENT/tree under the
# installation's prefix, and put into each package's staging tree when the packages are built
# (cmake/package_staging.cmake): no install rule has it, so an installation of a component,
# as a plain one, holds none of it.
set(kaltro_overrides "# The kaltro developers have no mail address, and give none rather than a made-up one.\n")
if(NOT KALTRO_PACKAGE_MAINTAINER MATCHES "<[^>@]+@[^>]+>")
  string(APPEND kaltro_overrides "@package@: malformed-contact Maintainer *\n")
endif()
string(APPEND kaltro_overrides "@package@: bogus-mail-host-in-debian-changelog the kaltro developers <> *\n")
get_cmake_property(kaltro_components COMPONENTS)
set(kaltro_packages "")
foreach(component runtime lib dev python)
  if(NOT component IN_LIST kaltro_components)
    continue()
  endif()
  list(APPEND kaltro_packages ${component})
  string(TOUPPER ${component} upper)
  if(component STREQUAL "runtime")
    set(package ${PROJECT_NAME})
  elseif(component STREQUAL "lib")
    set(package lib${PROJECT_NAME}${KALTRO_SOVERSION})
  elseif(component STREQUAL "python")
    set(package python3-${PROJECT_NAME})
  else()
    set(package ${PROJECT_NAME}-${component})
  endif()
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(KALTRO_${upper}_PACKAGE ${package})
  set(tree ${KALTRO_PACKAGING_DIR}/${component}/tree)
  file(REMOVE_RECURSE ${tree})
  if(component STREQUAL "runtime")
    install(FILES ${KALTRO_PACKAGING_DIR}/copyright packaging/changelog
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  else()
    foreach(file ${KALTRO_PACKAGING_DIR}/copyright ${PROJECT_SOURCE_DIR}/packaging/changelog)
      get_filename_component(name ${file} NAME)
      configure_file(${file} ${tree}/${CMAKE_INSTALL_DATADIR}/doc/${package}/${name} COPYONLY)
    endforeach()
  endif()
  string(REPLACE "@package@" "${package}" overrides "${kaltro_overrides}")
  file(WRITE ${tree}/${CMAKE_INSTALL_DATADIR}/lintian/overrides/${package} "${overrides}")
endforeach()
set(CPACK_KALTRO_PACKAGING_DIR ${KALTRO_PACKAGING_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${kaltro_packages})
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the kaltro developers")
set(CPACK_PACKAGE_CONTACT "${KALTRO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION math)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shared library's package says which version a program built against it needs (its
# shlibs file), and runs ldconfig. The programs depend on exactly this version of it:
# dpkg-shlibdeps finds the library in the build directory, where no package records it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# ldconfig runs by the trigger that Debian's libraries activate; cpack's own calls of it in
# the maintainer scripts are taken out again once the package is built (cmake/package_built.cmake).
file(WRITE ${KALTRO_PACKAGING_DIR}/lib/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${KALTRO_PACKAGING_DIR}/lib/triggers)
set(KALTRO_LIB_DEB_PREFIX "${KALTRO_LIB_PACKAGE}_")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(kaltro_exact_lib "${KALTRO_LIB_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${kaltro_exact_lib}")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${kaltro_exact_lib}")
set(CPACK_DEBIAN_LIB_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_DEV_PACKAGE_MULTIARCH same)
# The Python module is built for one version of Python 3, whose interpreter alone loads it.
if(KALTRO_PYTHON_ABI)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${KALTRO_PYTHON_ABI}~), python3 (<< ${KALTRO_PYTHON_NEXT})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-numpy")
endif()
set(CPACK_STRIP_FILES ON)
# Each description: the summary line, then lines of at most 79 characters.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"generate the prime numbers into page files, resuming where the last run stopped
kaltro finds the prime numbers in increasing order, each what trial division by
the primes stored before it gives, and keeps them on disk in pages of a fixed
number of primes, one text file per page, with a control file that records how
far generation has gone. A run stops once a page fill has stored more primes
than its quota; the next run in the same directory resumes exactly there. Saves
go through a temporary file renamed over the target, so a run killed at any
instant leaves every file complete.
kaltro-query answers from the stored pages (the n-th prime, how many primes up
to x, whether x is prime, the primes of a range) and verifies the whole store
against a sieve of its own.")
set(CPACK_DEBIAN_LIB_DESCRIPTION
"read library of the prime stores of kaltro, shared library
libkaltro opens a store that kaltro built, a directory of page files and their
control file, and reads it the way kaltro-query does: the n-th prime, how many
primes are at most x, whether x is prime, the primes of a range page by page,
and a verification of the whole store. It never writes.
.
This package holds the shared library libkaltro.so.0, which kaltro-query and
the programs built against kaltro-dev use.")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"read the prime stores of kaltro from Python 3
The module kaltro opens a store that kaltro built, a directory of page files
and their control file, and answers from it as kaltro-query does: the n-th
prime, how many primes lie up to x or between two numbers, whether x is prime,
the primes of a range as one numpy array (or an array of int) or one by one,
what the store holds, and a verification of the whole store. It never writes.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"read library of the prime stores of kaltro, for C++ programs
libkaltro opens a store that kaltro built, a directory of page files and their
control file, and reads it the way kaltro-query does: the n-th prime, how many
primes are at most x, whether x is prime, the primes of a range page by page,
and a verification of the whole store. It never writes.
.
This package holds the header kaltro/store.h, the link to the shared library,
the static library libkaltro.a, the pkg-config files kaltro.pc (shared) and
kaltro-static.pc, and the CMake package (find_package(kaltro) gives
kaltro::kaltro, shared, and kaltro::kaltro_static).")
# Runs in the packages' staging tree, before the packages are built.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_built.cmake)
include(CPack)
