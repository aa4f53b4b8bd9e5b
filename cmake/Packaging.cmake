# Debian packages from this build, made by CPack (scripts/package writes them to
# build/packages/):
#   parvelin        the app, its desktop entry, hicolor icons, AppStream metainfo, man page
#   parvelin-relay  the relay, its man page, systemd unit and settings file
# Package dependencies come from the shared libraries the programs link (dpkg-shlibdeps).
# The install rules are in src/CMakeLists.txt (component "app") and relay/CMakeLists.txt
# (component "relay"); they use the files generated here.
include(GNUInstallDirs)

# The date of the release that project(VERSION) names (man pages, AppStream).
set(PV_RELEASE_DATE "2026-12-15")
set(PV_PACKAGE_MAINTAINER "Parvelin maintainers <maintainers@parvelin.invalid>"
    CACHE STRING "The Maintainer field of the Debian packages")
# The packages install under /usr; the unit names the relay there.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(PV_UNIT_BINDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})

set(pv_gen ${PROJECT_BINARY_DIR}/data)
configure_file(${PROJECT_SOURCE_DIR}/data/org.parvelin.Parvelin.metainfo.xml.in
               ${pv_gen}/org.parvelin.Parvelin.metainfo.xml @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/data/relay/parvelin-relay.service.in
               ${pv_gen}/parvelin-relay.service @ONLY)

# Man pages, compressed as Debian keeps them (gzip -n: the same bytes on every build).
set(pv_man_pages)
foreach(page parvelin.1 parvelin-relay.8)
  configure_file(${PROJECT_SOURCE_DIR}/data/man/${page}.in ${pv_gen}/${page} @ONLY)
  add_custom_command(OUTPUT ${pv_gen}/${page}.gz
                     COMMAND gzip -9 -n -c ${pv_gen}/${page} > ${pv_gen}/${page}.gz
                     DEPENDS ${pv_gen}/${page}
                     COMMENT "Compressing the man page ${page}")
  list(APPEND pv_man_pages ${pv_gen}/${page}.gz)
endforeach()
add_custom_target(pv_man_pages ALL DEPENDS ${pv_man_pages})

# `cpack` installs what is built; it does not build everything first (scripts/package builds the
# two programs and the man pages).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parvelin)
set(CPACK_PACKAGE_VENDOR "Parvelin")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL app relay)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_APP_PACKAGE_NAME parvelin)
set(CPACK_DEBIAN_APP_DESCRIPTION "hand files to friends, end-to-end encrypted
Parvelin hands files to friends: drop a file or a folder on a friend, or on a
group of friends, in its window and it arrives on their machine. Every file
and its name are encrypted on the sender's machine in the age v1 format; the
relay in the middle never sees a name or a byte.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME parvelin-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAY_DESCRIPTION "relay server of Parvelin, end-to-end encrypted file hand-off
parvelin-relay keeps the end-to-end encrypted files that Parvelin users send
each other until they are fetched, and the accounts, pairings and friendships
behind them. It runs as a sandboxed systemd service.")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/data/debian/relay/conffiles
    ${PROJECT_SOURCE_DIR}/data/debian/relay/postinst
    ${PROJECT_SOURCE_DIR}/data/debian/relay/prerm
    ${PROJECT_SOURCE_DIR}/data/debian/relay/postrm)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
