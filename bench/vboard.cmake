# LED timing of the daemon on the virtual board (a program, not a test).
if(TARGET vboard_fixture)
  add_executable(bench_led_timing ${CMAKE_CURRENT_LIST_DIR}/vboard_led_timing.cpp)
  target_link_libraries(bench_led_timing PRIVATE vboard_fixture)
  add_dependencies(bench_led_timing vboard diag)
  diag_strict(bench_led_timing)
endif()
