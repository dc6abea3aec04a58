# The daemon on the virtual board: event-to-LED latency and the cost of a
# main-loop pass beside a shell baseline. Programs that print their figures.
if(DIAG_BUILD_VBOARD)
  foreach(b event_latency cost)
    set(name bench_daemon_${b})
    if(b STREQUAL "event_latency")
      set(name bench_event_latency)
    endif()
    add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/daemon_${b}.cpp)
    target_link_libraries(${name} PRIVATE vboard_fixture)
    add_dependencies(${name} vboard diag)
    diag_strict(${name})
  endforeach()
endif()
