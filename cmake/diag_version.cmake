# The version every piece carries: the packages, the libraries' pkg-config
# and CMake version files, the tools' --version and the daemon's start-up
# record. It comes from `git describe`, so that two builds of different
# commits never carry the same version:
#   tag v1.2.0 on the commit itself       1.2.0
#   five commits after v1.2.0             1.2.0+5.g1a2b3c4
#   no v* tag yet                         <project version>+<commits>.g1a2b3c4
#   uncommitted changes in the tree       ... .dirty appended
# dpkg orders them as the commits follow each other. Without a repository
# (a source archive) it is the project's version, or -DDIAG_VERSION=... .
# Sets DIAG_VERSION (the full string), DIAG_VERSION_BASE (x.y.z) and
# DIAG_VERSION_NUMERIC (x.y.z.commits, for CMake's version checks).
set(DIAG_VERSION "" CACHE STRING "Version to build instead of the one git describe gives")

set(DIAG_VERSION_BASE ${PROJECT_VERSION})
set(diag_commits 0)
if(DIAG_VERSION)
  set(diag_version ${DIAG_VERSION})
  if(DIAG_VERSION MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)")
    set(DIAG_VERSION_BASE ${CMAKE_MATCH_1})
  endif()
  if(DIAG_VERSION MATCHES "^[0-9.]+\\+([0-9]+)")
    set(diag_commits ${CMAKE_MATCH_1})
  endif()
else()
  set(diag_version ${PROJECT_VERSION})
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --match "v[0-9]*" --long --dirty
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE described
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE tagged ERROR_QUIET)
    if(tagged EQUAL 0 AND described MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)-([0-9]+)-g([0-9a-f]+)(-dirty)?$")
      set(DIAG_VERSION_BASE ${CMAKE_MATCH_1})
      set(diag_commits ${CMAKE_MATCH_2})
      set(hash ${CMAKE_MATCH_3})
      set(dirty ${CMAKE_MATCH_4})
    else()
      execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --abbrev=7 --dirty
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE described
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE diag_commits
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      string(REGEX MATCH "^[0-9a-f]+" hash "${described}")
      string(REGEX MATCH "-dirty$" dirty "${described}")
    endif()
    if(hash)
      set(diag_version ${DIAG_VERSION_BASE})
      if(NOT diag_commits EQUAL 0)
        string(APPEND diag_version "+${diag_commits}.g${hash}")
      endif()
      if(dirty)
        if(diag_commits EQUAL 0)
          string(APPEND diag_version "+0.g${hash}")
        endif()
        string(APPEND diag_version ".dirty")
      endif()
    endif()
    # A commit or a checkout configures again, so that the version follows.
    foreach(path logs/HEAD HEAD)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${path}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE file
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(file AND EXISTS ${file})
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      endif()
    endforeach()
  endif()
endif()
set(DIAG_VERSION ${diag_version})
if(NOT diag_commits MATCHES "^[0-9]+$")
  set(diag_commits 0)
endif()
set(DIAG_VERSION_NUMERIC ${DIAG_VERSION_BASE}.${diag_commits})
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" "\\2.\\3" DIAG_VERSION_MINOR_PATCH ${DIAG_VERSION_BASE})
message(STATUS "diag version ${DIAG_VERSION}")

# For the programs: the tools print it for --version, the daemon logs it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/diag_version.h.in ${PROJECT_BINARY_DIR}/generated/diag_version.h @ONLY)
