# The CMake package of kaltro's read library: find_package(kaltro) gives kaltro::kaltro.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/kaltroTargets.cmake")
