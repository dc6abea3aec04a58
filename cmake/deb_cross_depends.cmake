# Run by cpack (CPACK_PROJECT_CONFIG_FILE) for a cross build, where
# dpkg-shlibdeps cannot see the target's libraries: each package's
# dependencies are read from the built binaries themselves, the libraries
# they load (NEEDED) and the newest symbol version they use of each.
#   DIAG_DEB_OBJDUMP, DIAG_DEB_READELF   the cross binutils
#   DIAG_DEB_FILES_<COMPONENT>           the component's ELF files
#   DIAG_DEB_RUNS_<COMPONENT>            what else it needs (programs it runs)
# The versions map to the packages of Debian's C library, C++ runtime and
# GCC runtime as their symbols files do.

# Newest version of `prefix`_x.y[.z] among the dynamic symbols of `files`.
function(diag_deb_newest out prefix files)
  set(best "")
  foreach(f IN LISTS files)
    execute_process(COMMAND ${DIAG_DEB_OBJDUMP} -T ${f} OUTPUT_VARIABLE syms)
    string(REGEX MATCHALL "${prefix}_[0-9.]+[0-9]" found "${syms}")
    foreach(v IN LISTS found)
      string(REPLACE "${prefix}_" "" v "${v}")
      if(best STREQUAL "" OR v VERSION_GREATER best)
        set(best ${v})
      endif()
    endforeach()
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

# The libstdc++6 version that first provided a GLIBCXX_3.4.N symbol set.
set(DIAG_DEB_GLIBCXX_TO_GCC
  "3.4.11;4.4" "3.4.14;4.5" "3.4.15;4.6" "3.4.16;4.7" "3.4.18;4.8" "3.4.20;4.9" "3.4.21;5"
  "3.4.22;6" "3.4.24;7" "3.4.25;8" "3.4.26;9" "3.4.28;10" "3.4.29;11" "3.4.30;12")

foreach(component DAEMON DIAGHW VELIPC)
  set(files ${DIAG_DEB_FILES_${component}})
  set(needed "")
  foreach(f IN LISTS files)
    execute_process(COMMAND ${DIAG_DEB_READELF} -d ${f} OUTPUT_VARIABLE dyn)
    string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" libs "${dyn}")
    list(APPEND needed ${libs})
  endforeach()
  set(depends "")
  diag_deb_newest(glibc GLIBC "${files}")
  list(APPEND depends "libc6 (>= ${glibc})")
  if(needed MATCHES "libgcc_s\\.so")
    diag_deb_newest(gcc GCC "${files}")
    list(APPEND depends "libgcc-s1 (>= ${gcc})")
  endif()
  if(needed MATCHES "libstdc\\+\\+\\.so")
    diag_deb_newest(cxx GLIBCXX "${files}")
    set(gcc 12)   # newer than the table: the cross compiler's own
    foreach(i RANGE 0 26 2)
      list(GET DIAG_DEB_GLIBCXX_TO_GCC ${i} from)
      math(EXPR j "${i} + 1")
      if(cxx VERSION_LESS_EQUAL from)
        list(GET DIAG_DEB_GLIBCXX_TO_GCC ${j} gcc)
        break()
      endif()
    endforeach()
    list(APPEND depends "libstdc++6 (>= ${gcc})")
  endif()
  list(APPEND depends ${DIAG_DEB_RUNS_${component}})
  list(JOIN depends ", " depends)
  set(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS "${depends}")
endforeach()
