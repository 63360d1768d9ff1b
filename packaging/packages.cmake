# `make package`: CPack makes a Debian package of the Linux install
# (zarpelt_VERSION_i386.deb) and a zip of the Windows folder
# (zarpelt-VERSION-win32.zip).
set(CPACK_PACKAGE_NAME ${ZP_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "the zar_pelt developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZP_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "communications driver for serial-line process controllers, with tools")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${ZP_PACKAGE_NAME}-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  # lintian finds no error and no warning (scripts/test-installed checks
  # it).  With --pedantic -I it still notes three things, all left as they are:
  #   binary-has-unneeded-section .comment   the compilers' version notes,
  #     from the static C++ runtime as well; strip leaves them;
  #   spelling-error-in-binary buil build, mor more   not words: the compiler
  #     builds texts such as zarpelt-station's "built-in" from four-byte
  #     pieces in the code ("buil", "t-in"), zarpelt-gateway's likewise;
  #   package-supports-alternative-init-but-no-init.d-script   the gateway
  #     is a systemd service (readiness and watchdog through sd_notify, the
  #     unit's confinement); there is no init.d script for other inits.
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZP_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION comm)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries' dependencies from dpkg-shlibdeps (the gateway's bring
  # libmosquitto1, libcpp-httplib and libsystemd0); the package's own
  # libMVRegion.so is found through the programs' run path.  adduser for
  # the postinst, which makes the gateway's system user; procps for the
  # unit's /bin/kill (systemctl reload); libjs-chart.js for the page's
  # trends, which the gateway serves itself.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps, libjs-chart.js")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto, mosquitto-clients")
  # The install's absolute places (/etc/zarpelt, /lib/systemd/system) are
  # chosen by install-gateway-service.cmake from the prefix, which is /usr
  # only when CPack installs through DESTDIR.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  # The maintainer scripts (the gateway's user and unit; nothing is enabled)
  # and the gateway's parameter file as a conffile.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The zar_pelt driver (libzar_pelt.so) is loaded by a SCADA runtime's I/O
server to talk to process controllers (stations) over serial lines and
serial device servers. This package holds the driver, its host runtime
(libMVRegion.so: serial ports, TCP device servers, timers, an INI
parameter store) with the headers and pkg-config file a host builds
against, the command-line tool zarpelt (read, write, poll and watch the
stations of a line), the station simulator zarpelt-station, and
zarpelt-gateway, a systemd service that scans the stations, publishes
their values over MQTT and serves a status page and Prometheus metrics
(installed disabled: configure /etc/zarpelt/gateway.ini, then enable it).
.
The libraries are 32-bit (i386); on amd64 add the i386 architecture
first (dpkg --add-architecture i386).")
endif()

include(CPack)
