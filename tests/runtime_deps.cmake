# Fails when a program or library we install needs the C++ runtime's shared
# libraries (libstdc++, libgcc_s): everything installed links it in, so
# that the device's flash holds no copy of them for us.
#   cmake -DREADELF=<readelf> -DFILES=<f1;f2;...> -P runtime_deps.cmake
set(bad "")
foreach(f IN LISTS FILES)
  execute_process(COMMAND "${READELF}" -d "${f}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${f}")
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${out}")
  foreach(n IN LISTS needed)
    if(n MATCHES "libstdc\\+\\+|libgcc_s")
      list(APPEND bad "${f} needs ${n}")
    endif()
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n" bad "${bad}")
  message(FATAL_ERROR "${bad}")
endif()
list(LENGTH FILES n)
message(STATUS "${n} installed files need no shared C++ runtime")
