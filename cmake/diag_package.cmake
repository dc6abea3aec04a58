# What ships beside the programs and libraries: manual pages, the init
# script and the systemd unit, the Debian documentation files, the install
# components, and the CPack setup that splits it all into Debian packages:
#   diag            the daemon and its tools (daemon component)
#   libdiaghw0      libdiaghw.so.0            libdiaghw-dev  headers, .so, .pc, CMake package, diaghw(3)
#   libvelipc0      libvelipc.so.0            libvelipc-dev  headers, .so, .pc, CMake package, velipc(3)
#
# Two install components for a root file system or an SDK:
#   runtime       what the device runs: the daemon, the tools, the shared
#                 libraries, the init script, its settings and the unit, and
#                 their manual pages (sections 1 and 8)
#   development   the headers, the .so links, the pkg-config files, the CMake
#                 packages and the section-3 pages
# The board simulator's page and the Debian documents are in neither.
#
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
#   ninja -C build && DESTDIR=/path/to/rootfs cmake --install build --component runtime --strip
#   (cd build && cpack -G DEB)

# Buildroot's BusyBox init starts /etc/init.d/S??* only, in name order.
set(DIAG_INIT_SCRIPT diag CACHE STRING
  "Installed name of the init script in /etc/init.d (Buildroot starts only S??*: for instance S60diag)")
if(NOT DIAG_INIT_SCRIPT MATCHES "^[A-Za-z0-9][A-Za-z0-9_.+-]*$")
  message(FATAL_ERROR "DIAG_INIT_SCRIPT='${DIAG_INIT_SCRIPT}' is not a file name")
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
  # whole tree but goes into no package and no component for the device.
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
# Under the system prefix the script, its settings and the unit go where
# the system looks for them (/etc, /lib/systemd/system); under any other
# prefix they stay inside it. Decided when installing, so that
# `cmake --install --prefix /usr` and a Debian package (always /usr) both
# put them in /etc, whatever prefix the tree was configured with.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" OR CMAKE_INSTALL_PREFIX STREQUAL \"/usr/\")
    set(diag_etc /etc)
    set(diag_units /lib/systemd/system)
  else()
    set(diag_etc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
    set(diag_units \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  endif()
  file(INSTALL DESTINATION \"\${diag_etc}/init.d\" TYPE PROGRAM RENAME \"${DIAG_INIT_SCRIPT}\"
    FILES \"${PROJECT_SOURCE_DIR}/init/diag.init\")
  file(INSTALL DESTINATION \"\${diag_etc}/default\" TYPE FILE RENAME diag
    FILES \"${PROJECT_SOURCE_DIR}/init/diag.default\")
  file(INSTALL DESTINATION \"\${diag_units}\" TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/init/diag.service\")
" COMPONENT daemon)

# ---- Debian packages
set(DIAG_DEB_REVISION 1)
set(DIAG_DEB_VERSION ${DIAG_VERSION}-${DIAG_DEB_REVISION})
set(DIAG_DEB_PACKAGES "daemon;diag" "diaghw;libdiaghw0" "diaghw_dev;libdiaghw-dev"
  "velipc;libvelipc0" "velipc_dev;libvelipc-dev")

# Every package carries its copyright file, a Debian changelog and its
# lintian overrides; a device's root file system (the runtime and
# development components) gets none of them.
set(DIAG_DEB_DATE "Wed, 16 Dec 2026 12:00:00 +0000")
foreach(i RANGE 0 8 2)
  list(GET DIAG_DEB_PACKAGES ${i} component)
  math(EXPR j "${i} + 1")
  list(GET DIAG_DEB_PACKAGES ${j} package)
  set(doc ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/${package})
  file(WRITE ${doc}/changelog.Debian.new
"${package} (${DIAG_DEB_VERSION}) unstable; urgency=medium

  * Release ${DIAG_VERSION}.

 -- diag developers <diag-dev@example.com>  ${DIAG_DEB_DATE}
")
  file(COPY_FILE ${doc}/changelog.Debian.new ${doc}/changelog.Debian ONLY_IF_DIFFERENT)
  add_custom_command(OUTPUT ${doc}/changelog.Debian.gz
    COMMAND gzip -9n -c ${doc}/changelog.Debian > ${doc}/changelog.Debian.gz
    DEPENDS ${doc}/changelog.Debian VERBATIM)
  add_custom_target(debian-doc-${package} ALL DEPENDS ${doc}/changelog.Debian.gz)
  install(CODE "
    if(NOT DIAG_INSTALL_COMPONENT_SET)
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}\" TYPE FILE
        FILES \"${PROJECT_SOURCE_DIR}/dist/copyright\" \"${doc}/changelog.Debian.gz\")
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides\" TYPE FILE
        FILES \"${PROJECT_SOURCE_DIR}/dist/lintian/${package}\")
    endif()
  " COMPONENT ${component})
endforeach()

# ---- the runtime and development components
# Each Debian package is a component of its own, and CMake installs one
# component per call; these two gather theirs.
foreach(set IN ITEMS "runtime;daemon diaghw velipc" "development;diaghw_dev velipc_dev")
  list(GET set 0 name)
  list(GET set 1 parts)
  install(CODE "
    if(CMAKE_INSTALL_COMPONENT STREQUAL \"${name}\")
      set(DIAG_INSTALL_COMPONENT_SET ${name})
      foreach(CMAKE_INSTALL_COMPONENT IN ITEMS ${parts})
        include(\"${PROJECT_BINARY_DIR}/cmake_install.cmake\")
      endforeach()
      set(CMAKE_INSTALL_COMPONENT ${name})
      unset(DIAG_INSTALL_COMPONENT_SET)
    endif()
  " COMPONENT ${name})
endforeach()

set(CPACK_PACKAGE_NAME diag)
set(CPACK_PACKAGE_VENDOR "diag developers")
set(CPACK_PACKAGE_CONTACT "diag developers <diag-dev@example.com>")
set(CPACK_PACKAGE_VERSION ${DIAG_VERSION})
# A Debian package installs under /usr and /etc, whatever prefix the tree
# was built for (the default /usr/local included).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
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

# What the daemon runs through the shell besides the C library: ethtool for
# the Ethernet link, and an ifconfig that prints the interface's name at the
# start of its first line. BusyBox's prints "eth0  Link encap...", Debian's
# net-tools "eth0: flags=..."; the daemon's probe accepts both. Debian has no
# package that installs BusyBox's applet as ifconfig, so the alternative is
# the virtual package "ifconfig", which a device's BusyBox package provides.
set(DIAG_DEB_DAEMON_RUNS "ethtool" "net-tools | ifconfig")
# The maintainer scripts register the init script and the unit with
# init-system-helpers, whose invoke-rc.d knows --skip-systemd-native.
set(CPACK_DEBIAN_DAEMON_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")

# Checked when cpack runs: the packages' maintainer scripts register
# /etc/init.d/diag, so a tree that names the script otherwise (a Buildroot
# root's S60diag) makes no Debian packages.
set(DIAG_CPACK_CONFIG ${CMAKE_CURRENT_BINARY_DIR}/diag_cpack_config.cmake)
set(DIAG_CPACK_CHECKS "
if(NOT \"${DIAG_INIT_SCRIPT}\" STREQUAL \"diag\")
  message(FATAL_ERROR \"This tree installs the init script as /etc/init.d/${DIAG_INIT_SCRIPT} (DIAG_INIT_SCRIPT), \"
    \"for a root file system whose init starts it by that name; a Debian package installs it as \"
    \"/etc/init.d/diag and registers it with update-rc.d. Make packages from a tree configured \"
    \"without -DDIAG_INIT_SCRIPT.\")
endif()
")
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps knows the host's libraries only; a cross build reads its
  # dependencies from its binaries when cpack runs.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  find_program(DIAG_DEB_READELF ${DIAG_CROSS_PREFIX}readelf REQUIRED)
  file(GENERATE OUTPUT ${DIAG_CPACK_CONFIG} CONTENT
"${DIAG_CPACK_CHECKS}
set(DIAG_DEB_OBJDUMP \"${CMAKE_OBJDUMP}\")
set(DIAG_DEB_READELF \"${DIAG_DEB_READELF}\")
set(DIAG_DEB_FILES_DAEMON \"$<TARGET_FILE:diag>;$<TARGET_FILE:diag-selftest>;$<TARGET_FILE:velipc-client>;$<TARGET_FILE:velipc-server>\")
set(DIAG_DEB_FILES_DIAGHW \"$<TARGET_FILE:diaghw>\")
set(DIAG_DEB_FILES_VELIPC \"$<TARGET_FILE:velipc>\")
set(DIAG_DEB_RUNS_DAEMON \"${DIAG_DEB_DAEMON_RUNS}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/deb_cross_depends.cmake\")
")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # dpkg-shlibdeps adds the libraries' packages to these.
  list(JOIN DIAG_DEB_DAEMON_RUNS ", " CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS)
  file(GENERATE OUTPUT ${DIAG_CPACK_CONFIG} CONTENT "${DIAG_CPACK_CHECKS}")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${DIAG_CPACK_CONFIG})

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
