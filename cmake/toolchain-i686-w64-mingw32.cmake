# Cross build for Windows (i686) with Debian's MinGW-w64 compilers. Only the
# -posix variants have std::thread, std::mutex and std::shared_mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ZRN_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZRN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZRN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZRN_MINGW_TRIPLE}-windres)

# Look for libraries and headers in the MinGW sysroot only: the host's
# /usr/include must never reach the cross compiler.
set(CMAKE_FIND_ROOT_PATH /usr/${ZRN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O2 rather than CMake's -O3: a smaller executable, built faster.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of release builds")
