# The installation directories: GNUInstallDirs, with the libraries in lib/<triplet> on a
# multiarch system such as Debian whatever the prefix, where its linker and pkg-config look
# for them, as the Debian packages must hold them. A directory given on the command line
# stays as it is.
if(CMAKE_LIBRARY_ARCHITECTURE)
  # A build directory configured before this rule holds GNUInstallDirs' own default there.
  if(DEFINED _GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX AND NOT DEFINED KALTRO_MULTIARCH_LIBDIR
     AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    set_property(CACHE CMAKE_INSTALL_LIBDIR PROPERTY VALUE lib/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  if(NOT DEFINED CMAKE_INSTALL_LIBDIR)
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
  endif()
  set(KALTRO_MULTIARCH_LIBDIR ON CACHE INTERNAL "The libraries' directory follows the multiarch rule")
endif()
include(GNUInstallDirs)
