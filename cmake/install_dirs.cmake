# The installation directories: GNUInstallDirs, with the libraries in lib/<triplet> on a
# multiarch system such as Debian whatever the prefix, where its linker and pkg-config look
# for them, as the Debian packages must hold them.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
