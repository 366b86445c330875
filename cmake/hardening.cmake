# The hardening flags every target is built with: on Debian the ones dpkg-buildflags gives,
# elsewhere the same set where the compiler and the linker take it.
#
# The flags are what `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` adds to
# `hardening=-all`, so the build type alone chooses the optimisation and the debug
# information. A build with a sanitizer or for fuzzing goes without them (_FORTIFY_SOURCE
# hides faults from AddressSanitizer), and _FORTIFY_SOURCE, which needs an optimised build,
# is left out of Debug.
option(KALTRO_HARDENING "Build with the hardening flags of dpkg-buildflags (or the same set)" ON)
if(NOT KALTRO_HARDENING OR KALTRO_SANITIZE OR KALTRO_TSAN OR KALTRO_FUZZ)
  return()
endif()

# Sets out to the words of `dpkg-buildflags --get variable` under the hardening option given.
function(kaltro_dpkg_buildflags out variable hardening)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${hardening}
            ${KALTRO_DPKG_BUILDFLAGS} --get ${variable}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    set(flags "")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# Sets out to the words that hardening=+all gives and hardening=-all does not.
function(kaltro_hardening_flags out variable)
  kaltro_dpkg_buildflags(with ${variable} +all)
  kaltro_dpkg_buildflags(without ${variable} -all)
  set(added "")
  foreach(flag IN LISTS with)
    if(NOT flag IN_LIST without AND NOT (flag MATCHES "^-specs=" AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
      list(APPEND added ${flag})
    endif()
  endforeach()
  set(${out} ${added} PARENT_SCOPE)
endfunction()

find_program(KALTRO_DPKG_BUILDFLAGS dpkg-buildflags)
if(KALTRO_DPKG_BUILDFLAGS)
  kaltro_hardening_flags(kaltro_hardening_cpp CPPFLAGS)
  kaltro_hardening_flags(kaltro_hardening_cxx CXXFLAGS)
  kaltro_hardening_flags(kaltro_hardening_ld LDFLAGS)
else()
  include(CheckCXXCompilerFlag)
  include(CheckLinkerFlag OPTIONAL)
  set(kaltro_hardening_cpp -D_FORTIFY_SOURCE=2)
  set(kaltro_hardening_cxx "")
  foreach(flag -fstack-protector-strong -Wformat -Werror=format-security)
    string(MAKE_C_IDENTIFIER "KALTRO_CXX${flag}" known)
    check_cxx_compiler_flag(${flag} ${known})
    if(${known})
      list(APPEND kaltro_hardening_cxx ${flag})
    endif()
  endforeach()
  set(kaltro_hardening_ld "")
  if(COMMAND check_linker_flag)
    foreach(flag -Wl,-z,relro -Wl,-z,now)
      string(MAKE_C_IDENTIFIER "KALTRO_LD${flag}" known)
      check_linker_flag(CXX ${flag} ${known})
      if(${known})
        list(APPEND kaltro_hardening_ld ${flag})
      endif()
    endforeach()
  endif()
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

foreach(flag IN LISTS kaltro_hardening_cpp)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    # A compiler that defines it already would warn of the redefinition.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;${flag}>")
  else()
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(${kaltro_hardening_cxx})
add_link_options(${kaltro_hardening_ld})
