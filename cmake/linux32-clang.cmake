# 32-bit Linux (i686) with clang and -m32: the fuzz targets (libFuzzer).
include(${CMAKE_CURRENT_LIST_DIR}/linux32.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
