# What ships beside the programs and libraries: manual pages, the init
# script and the systemd unit, the Debian documentation files, and the CPack
# setup that splits it all into Debian packages:
#   diag            the daemon and its tools (daemon component)
#   libdiaghw0      libdiaghw.so.0            libdiaghw-dev  headers, .so, .pc, CMake package, diaghw(3)
#   libvelipc0      libvelipc.so.0            libvelipc-dev  headers, .so, .pc, CMake package, velipc(3)
#
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr && ninja -C build
#   (cd build && cpack -G DEB)

# Under the system prefix the configuration and the units go where the
# system looks for them; under any other prefix they stay inside it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(DIAG_ETC_DIR /etc)
  set(DIAG_UNIT_DIR /lib/systemd/system)
else()
  set(DIAG_ETC_DIR ${CMAKE_INSTALL_SYSCONFDIR})
  set(DIAG_UNIT_DIR lib/systemd/system)
endif()

# ---- manual pages: mdoc sources, installed compressed as Debian wants them
set(DIAG_MAN_GZ)
foreach(page IN ITEMS diag.8 diag-selftest.8 velipc-client.1 velipc-server.1 vboard.1 vboard-scenario.5 diaghw.3 velipc.3)
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
  list(APPEND DIAG_MAN_GZ ${gz})
  string(REGEX REPLACE ".*\\." "" section ${page})
  # The board simulator is a development tool: its page installs with the
  # tree but goes into no package for the device.
  if(page MATCHES "^vboard")
    set(component vboard)
  elseif(page STREQUAL "diaghw.3")
    set(component diaghw_dev)
  elseif(page STREQUAL "velipc.3")
    set(component velipc_dev)
  else()
    set(component daemon)
  endif()
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(man ALL DEPENDS ${DIAG_MAN_GZ})

# ---- init integration
install(PROGRAMS ${PROJECT_SOURCE_DIR}/init/diag.init DESTINATION ${DIAG_ETC_DIR}/init.d RENAME diag
  COMPONENT daemon)
install(FILES ${PROJECT_SOURCE_DIR}/init/diag.default DESTINATION ${DIAG_ETC_DIR}/default RENAME diag
  COMPONENT daemon)
install(FILES ${PROJECT_SOURCE_DIR}/init/diag.service DESTINATION ${DIAG_UNIT_DIR} COMPONENT daemon)

# ---- Debian packages
set(DIAG_DEB_REVISION 1)
set(DIAG_DEB_VERSION ${PROJECT_VERSION}-${DIAG_DEB_REVISION})
set(DIAG_DEB_PACKAGES "daemon;diag" "diaghw;libdiaghw0" "diaghw_dev;libdiaghw-dev"
  "velipc;libvelipc0" "velipc_dev;libvelipc-dev")

# Every package carries its copyright file, a Debian changelog and its
# lintian overrides.
set(DIAG_DEB_DATE "Wed, 16 Dec 2026 12:00:00 +0000")
foreach(i RANGE 0 8 2)
  list(GET DIAG_DEB_PACKAGES ${i} component)
  math(EXPR j "${i} + 1")
  list(GET DIAG_DEB_PACKAGES ${j} package)
  set(doc ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/${package})
  file(WRITE ${doc}/changelog.Debian
"${package} (${DIAG_DEB_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- diag developers <diag-dev@example.com>  ${DIAG_DEB_DATE}
")
  add_custom_command(OUTPUT ${doc}/changelog.Debian.gz
    COMMAND gzip -9n -c ${doc}/changelog.Debian > ${doc}/changelog.Debian.gz
    DEPENDS ${doc}/changelog.Debian VERBATIM)
  add_custom_target(debian-doc-${package} ALL DEPENDS ${doc}/changelog.Debian.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/copyright ${doc}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  # The lintian warnings accepted, each with its reason.
  install(FILES ${PROJECT_SOURCE_DIR}/dist/lintian/${package}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME diag)
set(CPACK_PACKAGE_VENDOR "diag developers")
set(CPACK_PACKAGE_CONTACT "diag developers <diag-dev@example.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon diaghw diaghw_dev velipc velipc_dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DIAG_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.com/diag")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# dpkg-shlibdeps knows the host's libraries only; a cross build reads its
# dependencies from its binaries when cpack runs.
# The maintainer scripts register the init script and the unit with
# init-system-helpers, whose invoke-rc.d knows --skip-systemd-native.
set(CPACK_DEBIAN_DAEMON_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  find_program(DIAG_DEB_READELF ${DIAG_CROSS_PREFIX}readelf REQUIRED)
  set(DIAG_DEB_DEPENDS_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/deb_cross_depends.cmake)
  file(GENERATE OUTPUT ${DIAG_DEB_DEPENDS_SCRIPT} CONTENT
"set(DIAG_DEB_OBJDUMP \"${CMAKE_OBJDUMP}\")
set(DIAG_DEB_READELF \"${DIAG_DEB_READELF}\")
set(DIAG_DEB_FILES_DAEMON \"$<TARGET_FILE:diag>;$<TARGET_FILE:diag-selftest>;$<TARGET_FILE:velipc-client>;$<TARGET_FILE:velipc-server>\")
set(DIAG_DEB_FILES_DIAGHW \"$<TARGET_FILE:diaghw>\")
set(DIAG_DEB_FILES_VELIPC \"$<TARGET_FILE:velipc>\")
include(\"${PROJECT_SOURCE_DIR}/cmake/deb_cross_depends.cmake\")
")
  set(CPACK_PROJECT_CONFIG_FILE ${DIAG_DEB_DEPENDS_SCRIPT})
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME diag)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "status-LED daemon of the device
diag shows the device's state on its five LEDs: Ethernet link, the two USB
ports, a status LED that blinks the most important fault, and the Wi-Fi
signal bar. This package holds the daemon with its init script and systemd
unit, diag-selftest, and the IPC tools velipc-client and velipc-server.")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/dist/diag/conffiles
  ${PROJECT_SOURCE_DIR}/dist/diag/postinst ${PROJECT_SOURCE_DIR}/dist/diag/prerm
  ${PROJECT_SOURCE_DIR}/dist/diag/postrm)

set(CPACK_DEBIAN_DIAGHW_PACKAGE_NAME libdiaghw0)
set(CPACK_DEBIAN_DIAGHW_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DIAGHW_DESCRIPTION "board hardware access library
libdiaghw gives the device's programs sysfs GPIO, I2C SMBus transfers under
the bus lock, the MAX7325 port expander, the SE97B temperature sensor and a
small log facility.")
# Shared-library packages refresh the linker cache through dpkg's trigger.
set(DIAG_DEB_LIB_CONTROL ${PROJECT_SOURCE_DIR}/dist/lib/triggers ${PROJECT_SOURCE_DIR}/dist/lib/postinst
  ${PROJECT_SOURCE_DIR}/dist/lib/postrm)
set(CPACK_DEBIAN_DIAGHW_PACKAGE_CONTROL_EXTRA ${DIAG_DEB_LIB_CONTROL})
set(CPACK_DEBIAN_DIAGHW_DEV_PACKAGE_NAME libdiaghw-dev)
set(CPACK_DEBIAN_DIAGHW_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DIAGHW_DEV_DEPENDS diaghw)
set(CPACK_DEBIAN_DIAGHW_DEV_DESCRIPTION "board hardware access library - development files
The C headers, the pkg-config file and the CMake package of libdiaghw,
which gives sysfs GPIO, I2C SMBus transfers under the bus lock, the
MAX7325 port expander, the SE97B temperature sensor and a log facility.")

set(CPACK_DEBIAN_VELIPC_PACKAGE_NAME libvelipc0)
set(CPACK_DEBIAN_VELIPC_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_VELIPC_DESCRIPTION "local IPC library of the device
libvelipc carries fixed-size messages between the device's programs over
UNIX-domain and loopback TCP stream sockets.")
set(CPACK_DEBIAN_VELIPC_PACKAGE_CONTROL_EXTRA ${DIAG_DEB_LIB_CONTROL})
set(CPACK_DEBIAN_VELIPC_DEV_PACKAGE_NAME libvelipc-dev)
set(CPACK_DEBIAN_VELIPC_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_VELIPC_DEV_DEPENDS velipc)
set(CPACK_DEBIAN_VELIPC_DEV_DESCRIPTION "local IPC library of the device - development files
The C header, the pkg-config file and the CMake package of libvelipc,
which carries fixed-size messages between the device's programs over
UNIX-domain and loopback TCP stream sockets.")

include(CPack)
