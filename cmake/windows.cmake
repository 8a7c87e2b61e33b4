# Dependencies of the Windows builds (MinGW-w64 cross builds, see the
# toolchain files beside this one). Defines the INTERFACE target zrn_deps and,
# when tests are built, GTest::gtest, GTest::gmock, GTest::gtest_main and
# GTest::gmock_main from GoogleTest's sources.
#
# Cache variables:
#   ZRN_HOST_INCLUDE  where Debian's header-only libraries live (nlohmann/, fmt/, boost/)
#   ZRN_GTEST_SOURCE  GoogleTest's sources (Debian's libgtest-dev)
#   ZRN_WINE          Wine loader that runs this build's programs (wine64 for
#                     x86_64, the 32-bit wine for i686); empty: tests are built
#                     but CTest cannot run them
#   ZRN_WINEPREFIX    the Wine prefix of this build (inside the build folder)

set(ZRN_HOST_INCLUDE /usr/include CACHE PATH "Folder holding nlohmann/, fmt/ and boost/")
set(ZRN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(ZRN_WINE "" CACHE FILEPATH "Wine loader to run this build's tests with")
set(ZRN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of this build")

# ---------------------------------------------------------------- header-only libraries
# The host's /usr/include must never come on the cross compiler's path (its C
# library headers would shadow MinGW's), so the two libraries are reached
# through a folder that holds only links to them. Boost (Asio and Beast, for
# the shop's page) is used header-only.
set(_zrn_dep_include ${CMAKE_BINARY_DIR}/deps/include)
file(MAKE_DIRECTORY ${_zrn_dep_include})
foreach(_lib nlohmann fmt boost)
  if(NOT IS_DIRECTORY ${ZRN_HOST_INCLUDE}/${_lib})
    message(FATAL_ERROR "${ZRN_HOST_INCLUDE}/${_lib} is missing: install nlohmann-json3-dev "
                        "libfmt-dev and libboost1.81-dev (bash scripts/deps.sh)")
  endif()
  file(CREATE_LINK ${ZRN_HOST_INCLUDE}/${_lib} ${_zrn_dep_include}/${_lib} SYMBOLIC)
endforeach()

add_library(zrn_deps INTERFACE)
target_include_directories(zrn_deps SYSTEM INTERFACE ${_zrn_dep_include})
# Windows 7 is the oldest system the agent starts on: an API of a later
# Windows must be loaded at run time, never imported.
target_compile_definitions(zrn_deps INTERFACE
  FMT_HEADER_ONLY UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
  _WIN32_WINNT=0x0601 WINVER=0x0601)
target_link_libraries(zrn_deps INTERFACE Threads::Threads winhttp ws2_32 mswsock bcrypt)
# One executable without DLLs of the compiler (libstdc++, libgcc, winpthread).
target_link_options(zrn_deps INTERFACE -static)
# The shipped (release) executable is built for size: optimised for size,
# unused functions and data dropped at link time, no symbol table.
target_compile_options(zrn_deps INTERFACE
  $<$<CONFIG:Release>:-Os -ffunction-sections -fdata-sections>)
target_link_options(zrn_deps INTERFACE $<$<CONFIG:Release>:-Wl,--gc-sections -s>)

# ---------------------------------------------------------------- running under Wine
# Programs of this build run through a small wrapper that selects the build's
# own Wine prefix, so that CTest (and its test discovery) work from any shell.
if(ZRN_WINE)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-run @ONLY CONTENT [=[#!/bin/sh
# Runs a Windows program of this build under Wine, in the build's own prefix.
WINEPREFIX='@ZRN_WINEPREFIX@'
WINEDEBUG="${WINEDEBUG:--all}"
WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
exec '@ZRN_WINE@' "$@"
]=])
  file(CHMOD ${CMAKE_BINARY_DIR}/wine-run PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
  # Paths handed to the Windows tests in their environment are Unix paths;
  # Wine maps the Unix root to drive Z:.
  set(ZRN_TEST_PATH_PREFIX "Z:")
endif()

# ---------------------------------------------------------------- GoogleTest
if(ZRN_BUILD_TESTS)
  if(NOT EXISTS ${ZRN_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${ZRN_GTEST_SOURCE} is missing: install libgtest-dev and "
                        "libgmock-dev (bash scripts/deps.sh)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # SYSTEM: GoogleTest's headers are not held to this project's warnings.
  add_subdirectory(${ZRN_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(_t gtest gmock gtest_main gmock_main)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
endif()
