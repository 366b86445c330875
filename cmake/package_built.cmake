# Runs once the Debian packages are built: the shared library's package leaves ldconfig to
# its trigger, as Debian's libraries do, so the maintainer scripts that cpack writes to call
# it (and that do nothing else) are taken out of it, and the package is built again from
# the same files.
find_program(KALTRO_DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^${KALTRO_LIB_DEB_PREFIX}")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${KALTRO_DPKG_DEB} --raw-extract "${deb}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND ${KALTRO_DPKG_DEB} --root-owner-group --build "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE failed)
  file(REMOVE_RECURSE "${tree}")
  if(failed)
    message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
  endif()
endforeach()
