# Runs in the staging tree of the Debian packages, before they are built: the dependencies
# must come from dpkg-shlibdeps, and the manual pages and the changelogs are compressed as
# Debian keeps them. In the packages the shared library lies in the system's directory, so
# the programs lose the run path that finds it relative to them in a plain installation, and
# the pkg-config files name the packages' prefix instead of finding it from where they lie:
# pkg-config then knows -I/usr/include and -L/usr/lib/... for the system's own and leaves
# them out.
find_program(KALTRO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT KALTRO_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "the Debian package needs dpkg-shlibdeps for its dependencies: "
    "install the Debian package dpkg-dev")
endif()
# What only the packages hold (cmake/packaging.cmake), into each package's tree.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  file(GLOB kaltro_package_only "${CPACK_KALTRO_PACKAGING_DIR}/${component}/tree/*")
  file(COPY ${kaltro_package_only}
    DESTINATION "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
endforeach()
file(GLOB_RECURSE kaltro_staged_files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS kaltro_staged_files)
  if(file MATCHES "/share/man/man[1-9]/[^/]+\\.[1-9]$" OR file MATCHES "/share/doc/[^/]+/changelog$")
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${file} failed")
    endif()
  elseif(file MATCHES "/bin/[^/]+$" AND NOT IS_SYMLINK "${file}")
    file(RPATH_REMOVE FILE "${file}")
  elseif(file MATCHES "/pkgconfig/[^/]+\\.pc$")
    file(READ "${file}" text)
    string(REGEX REPLACE "\n# Its prefix is found from where it lies\\.\nprefix=[^\n]*"
      "\n# Its prefix is where the package puts it.\nprefix=${CPACK_PACKAGING_INSTALL_PREFIX}" text "${text}")
    file(WRITE "${file}" "${text}")
  endif()
endforeach()
