# What `cmake --install` puts where, and the Debian package built from the
# same rules (`cpack -G DEB` in the build directory):
#
#   bin/quelvane                              the program
#   bin/quelvane-drain                        waits until a quelvane relays no connection
#   bin/quelvane-check                        checks a configuration before it is applied
#   share/quelvane/examples/config.json       an example configuration
#   share/man/man8/quelvane.8.gz              the manual page (needs scdoc)
#   lib/quelvane/generations                  starts, reloads and stops the service
#   lib/quelvane/quelvane-generation          prepares one generation of it
#   lib/quelvane/quelvane-steer               steers the public address to a generation
#   lib/quelvane/steer.bpf.o                  the socket-lookup program it loads
#   lib/systemd/system/quelvane.service       the systemd unit, and the two it
#   lib/systemd/system/quelvane@.service        runs: one process per generation,
#   lib/systemd/system/quelvane-port.service      the public port, held for it,
#   lib/systemd/system/quelvane-drain@.service  the wait for its last players,
#   lib/systemd/system/quelvane-fallback@.service  and what follows when one
#                                               cannot run
#
# The package installs under /usr. It neither enables nor starts the service:
# that needs a configuration in /etc/quelvane/ first.

include(GNUInstallDirs)

install(TARGETS quelvane quelvane-drain quelvane-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/config.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quelvane/examples)

# The service's helpers, which are not for a user's PATH.
install(TARGETS generations quelvane-generation quelvane-steer RUNTIME DESTINATION lib/quelvane)
install(FILES ${QUELVANE_STEER_OBJECT} DESTINATION lib/quelvane)

# The units name programs by their full paths under /usr, as written in
# packaging/systemd/; under any other prefix (/usr/local, a test's temporary
# tree) the installed copies point at the programs installed beside them.
# CMAKE_INSTALL_PREFIX is read when installing, so `cmake --install --prefix`
# and CPack (which installs under /usr) both get the right paths; DESTDIR is
# not part of them.
set(QUELVANE_BINDIR ${CMAKE_INSTALL_BINDIR})
foreach(unit quelvane.service quelvane-port.service quelvane@.service quelvane-drain@.service
             quelvane-fallback@.service)
  set(QUELVANE_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/packaging/systemd/${unit})
  set(QUELVANE_UNIT ${unit})
  string(CONFIGURE [[
    set(_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
    file(READ "@QUELVANE_UNIT_SOURCE@" _unit)
    string(REPLACE "=/usr/bin/" "=${CMAKE_INSTALL_PREFIX}/@QUELVANE_BINDIR@/" _unit "${_unit}")
    string(REPLACE "=/usr/lib/quelvane/" "=${CMAKE_INSTALL_PREFIX}/lib/quelvane/" _unit "${_unit}")
    string(REPLACE "=+/usr/lib/quelvane/" "=+${CMAKE_INSTALL_PREFIX}/lib/quelvane/" _unit "${_unit}")
    string(REPLACE "=-+/usr/lib/quelvane/" "=-+${CMAKE_INSTALL_PREFIX}/lib/quelvane/" _unit "${_unit}")
    message(STATUS "Installing: $ENV{DESTDIR}${_unit_dir}/@QUELVANE_UNIT@")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${_unit_dir}")
    file(WRITE "$ENV{DESTDIR}${_unit_dir}/@QUELVANE_UNIT@" "${_unit}")
    file(CHMOD "$ENV{DESTDIR}${_unit_dir}/@QUELVANE_UNIT@"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_unit_dir}/@QUELVANE_UNIT@")
  ]] QUELVANE_UNIT_INSTALL @ONLY)
  install(CODE "${QUELVANE_UNIT_INSTALL}")
endforeach()

# The manual page: scdoc source in docs/, turned into roff and compressed the
# way Debian ships manual pages (gzip -9n: no name, no time stamp, so the
# package is the same from one build to the next).
find_program(SCDOC_EXECUTABLE scdoc)
find_program(GZIP_EXECUTABLE gzip)
set(QUELVANE_MANPAGE_SOURCE ${PROJECT_SOURCE_DIR}/docs/quelvane.8.scd)
set(QUELVANE_MANPAGE ${PROJECT_BINARY_DIR}/docs/quelvane.8)
if(SCDOC_EXECUTABLE AND GZIP_EXECUTABLE)
  add_custom_command(
    OUTPUT ${QUELVANE_MANPAGE} ${QUELVANE_MANPAGE}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
    COMMAND sh -c "'${SCDOC_EXECUTABLE}' < '${QUELVANE_MANPAGE_SOURCE}' > '${QUELVANE_MANPAGE}'"
    COMMAND sh -c "'${GZIP_EXECUTABLE}' -9nc '${QUELVANE_MANPAGE}' > '${QUELVANE_MANPAGE}.gz'"
    DEPENDS ${QUELVANE_MANPAGE_SOURCE}
    COMMENT "Generating the manual page quelvane(8)"
    VERBATIM)
  add_custom_target(quelvane_manpage ALL DEPENDS ${QUELVANE_MANPAGE} ${QUELVANE_MANPAGE}.gz)
  install(FILES ${QUELVANE_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  set(QUELVANE_HAVE_MANPAGE ON)
else()
  message(STATUS "scdoc not found: the manual page is neither built nor installed")
  set(QUELVANE_HAVE_MANPAGE OFF)
endif()

# The Debian package. Only when quelvane is the top-level project, so that a
# project embedding it does not inherit its packaging.
if(PROJECT_IS_TOP_LEVEL)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quelvane)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "quelvane maintainers <maintainers@quelvane.invalid>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "TCP front door for Minecraft Java Edition servers")
  # The long description; CPack puts the summary above it as the first line.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "quelvane listens on one address, reads the handshake that a game client
sends first, routes the client by the server address in it to one of
several backends, and relays the bytes both ways unchanged.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quelvane_<version>_<arch>.deb
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps finds the libraries the binary links (fmt, utf8proc,
  # c-ares, the C++ runtime) and writes them into Depends.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
  # Reload systemd after installing and removing; stop the service on removal.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
      ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
      ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)
endif()
