# Installs the CMake package of one of our shared libraries, so that a
# consumer writes find_package(NAME CONFIG) and links NAME::NAME. The target
# must already be installed with EXPORT NAMETargets.
include(CMakePackageConfigHelpers)

function(diag_export_library name component)
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${dir} COMPONENT ${component})
  set(DIAG_EXPORT_NAME ${name})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/LibraryConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake INSTALL_DESTINATION ${dir})
  # The SONAME stays 0 for every 1.x: any later 1.x release serves a
  # consumer built against an earlier one. The version is the build's
  # (git describe) as CMake compares versions: x.y.z.<commits since x.y.z>.
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
    VERSION ${DIAG_VERSION_NUMERIC} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake ${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
    DESTINATION ${dir} COMPONENT ${component})
endfunction()
