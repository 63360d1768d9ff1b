# Where things go when installed, and how the programs find their libraries
# wherever the tree of files is put: run paths relative to the program's own
# place ($ORIGIN), in the build tree and once installed.
#
# The libraries go under the 32-bit library folder (lib/i386-linux-gnu) of
# any prefix, so that a tree installed into a folder of its own has the
# layout of the package; -DCMAKE_INSTALL_LIBDIR=... chooses another (plain
# "lib", the default of GNUInstallDirs that GoogleTest may have cached
# first, is taken as no choice).
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND (NOT DEFINED CMAKE_INSTALL_LIBDIR OR CMAKE_INSTALL_LIBDIR STREQUAL "lib"))
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries" FORCE)
endif()
include(GNUInstallDirs)

# The project's own libraries (the runtime and the driver) have a folder of
# their own in it, lib/i386-linux-gnu/zarpelt: they are not general system
# libraries, and a host loads the driver by its path.
set(ZP_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/zarpelt)
# From the programs' folder to that folder, as installed.
file(RELATIVE_PATH ZP_LIBRARY_DIR_FROM_PROGRAM
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${ZP_INSTALL_PKGLIBDIR})

if(NOT WIN32)
  # Build tree: the libraries beside the program, then where they are built
  # (relative too, so that the whole tree can be moved).  Installed: the
  # project's library folder.
  set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
  set(CMAKE_BUILD_RPATH "$ORIGIN")
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${ZP_LIBRARY_DIR_FROM_PROGRAM}")
endif()

# GoogleTest, built for the tests, is not part of what is installed.
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with zar_pelt" FORCE)

# Debian's hardening for the Linux programs and libraries: checked string
# and memory functions where the compiler optimises, and run-time
# relocations resolved and read-only before the program starts.
if(NOT WIN32 AND NOT ZP_SANITIZE)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro,-z,now)
endif()
