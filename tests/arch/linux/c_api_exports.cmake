# Checks that the shared library's dynamic symbol table holds exactly the
# functions the public headers declare with DIAGHW_API: nothing missing, no
# internal helper and no C++ (mangled) name leaking into the ABI.
#   cmake -DNM=<nm> -DLIB=<libdiaghw.so> -DHEADERS=<h1;h2;...> -P c_api_exports.cmake

set(declared "")
foreach(header IN LISTS HEADERS)
  file(STRINGS "${header}" lines REGEX "^DIAGHW_API ")
  foreach(line IN LISTS lines)
    if(line MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ ]*\\(")
      list(APPEND declared "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
list(SORT declared)
list(LENGTH declared n_declared)
if(n_declared EQUAL 0)
  message(FATAL_ERROR "no DIAGHW_API declarations found in ${HEADERS}")
endif()

execute_process(COMMAND "${NM}" -D --defined-only "${LIB}"
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REPLACE "\n" ";" rows "${out}")
set(exported "")
foreach(row IN LISTS rows)
  # "<address> <type> <name>"; versioned names carry "@..." after the name.
  if(row MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT exported)

set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
if(extra OR missing)
  message(FATAL_ERROR "exported but not declared: ${extra}\ndeclared but not exported: ${missing}")
endif()
message(STATUS "libdiaghw exports exactly its ${n_declared} declared functions")
