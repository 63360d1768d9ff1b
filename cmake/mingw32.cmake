# 32-bit Windows (i686) with MinGW-w64.  The -posix compilers bring
# std::thread and std::mutex for the host runtime and tools; the driver uses
# the Win32 API for its own locks.  Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_DLLTOOL i686-w64-mingw32-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Debian's header-only libraries (CLI11, nlohmann-json: templates over the
# standard library, no code and no system header of their own) serve the
# Windows build too.  They are reached through a root of their own that
# holds nothing else, so that /usr/include itself never gets in.
if(CMAKE_BINARY_DIR)
  set(ZP_HEADER_ONLY_ROOT ${CMAKE_BINARY_DIR}/header-only)
  foreach(dir CLI nlohmann)
    if(EXISTS /usr/include/${dir} AND NOT EXISTS ${ZP_HEADER_ONLY_ROOT}/include/${dir})
      file(MAKE_DIRECTORY ${ZP_HEADER_ONLY_ROOT}/include)
      file(CREATE_LINK /usr/include/${dir} ${ZP_HEADER_ONLY_ROOT}/include/${dir} SYMBOLIC)
    endif()
  endforeach()
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZP_HEADER_ONLY_ROOT})
endif()
