# Run by `cmake --install` (and by CPack for the Debian package) with the
# prefix of that install: puts zarpelt-gateway's systemd unit and parameter
# file in place.  For the prefix /usr (the package) they go below the root,
# where systemd and Debian look: /lib/systemd/system/zarpelt-gateway.service
# and /etc/zarpelt/gateway.ini; for any other prefix under it, as
# GNUInstallDirs does (PREFIX/lib/systemd/system, PREFIX/etc/zarpelt;
# systemd also reads /usr/local/lib/systemd/system).  The unit names the
# installed program and file by their full paths.
#
# A parameter file that is there already is kept: it is the plant's, edited
# after the first install (the package leaves it to dpkg, as a conffile).
#
# Set by the install rule: ZP_GATEWAY_UNIT_IN (the unit's template),
# ZP_GATEWAY_EXAMPLE (examples/gateway.ini), ZP_GATEWAY_STAGE (a folder of
# the build tree), ZP_BINDIR and ZP_DOC_DIR (relative to the prefix).
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
  set(root "")
else()
  set(root "${prefix}")
endif()
set(ZP_GATEWAY_PROGRAM "${prefix}/${ZP_BINDIR}/zarpelt-gateway")
set(ZP_GATEWAY_CONFIG_DIR "${root}/etc/zarpelt")
set(ZP_GATEWAY_CONFIG "${ZP_GATEWAY_CONFIG_DIR}/gateway.ini")
set(ZP_GATEWAY_DOC "${prefix}/${ZP_DOC_DIR}")
string(REPLACE "//" "/" ZP_GATEWAY_PROGRAM "${ZP_GATEWAY_PROGRAM}")
string(REPLACE "//" "/" ZP_GATEWAY_DOC "${ZP_GATEWAY_DOC}")

configure_file("${ZP_GATEWAY_UNIT_IN}" "${ZP_GATEWAY_STAGE}/zarpelt-gateway.service" @ONLY)
file(INSTALL "${ZP_GATEWAY_STAGE}/zarpelt-gateway.service" DESTINATION "${root}/lib/systemd/system"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(EXISTS "$ENV{DESTDIR}${ZP_GATEWAY_CONFIG}")
  message(STATUS "Kept: $ENV{DESTDIR}${ZP_GATEWAY_CONFIG} (there already)")
else()
  file(INSTALL "${ZP_GATEWAY_EXAMPLE}" DESTINATION "${ZP_GATEWAY_CONFIG_DIR}"
       RENAME gateway.ini PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
