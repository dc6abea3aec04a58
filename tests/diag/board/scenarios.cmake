# The real daemon on the virtual board: each scenario starts its own board.
# Split in several programs so that ctest -j runs boards side by side.
add_library(diag_board_scenario STATIC ${CMAKE_CURRENT_LIST_DIR}/scenario.cpp)
target_include_directories(diag_board_scenario PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(diag_board_scenario PUBLIC vboard_fixture GTest::gtest)
diag_strict(diag_board_scenario)

# With DIAG_ARMEL_BUILD, each scenario also runs against the armel daemon
# with the same expectations: the test <name>_armel, labelled armel.
function(diag_board_test name timeout label)
  diag_gtest(NAME ${name} LABEL "${label}" TIMEOUT ${timeout}
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp LIBS diag_board_scenario)
  add_dependencies(${name} vboard diag)
  if(DIAG_ARMEL_BUILD AND NOT label MATCHES "slow")
    add_test(NAME ${name}_armel COMMAND ${name})
    set_tests_properties(${name}_armel PROPERTIES LABELS "${label};armel" TIMEOUT ${timeout}
      ENVIRONMENT "DIAG_BOARD_DAEMON=${DIAG_ARMEL_BUILD}/diag/diag")
  endif()
endfunction()

diag_board_test(board_links_test 150 "vboard;scenario")
diag_board_test(board_faults_test 150 "vboard;scenario")
diag_board_test(board_wifi_bar_test 150 "vboard;scenario")
diag_board_test(board_wifi_status_test 150 "vboard;scenario")
# Slow tools at start-up and in the main loop.
diag_board_test(board_slow_tools_test 240 "vboard;scenario")
# Another program holds the bus lock for 40 s.
diag_board_test(board_bus_held_test 180 "vboard;scenario")
target_compile_definitions(board_bus_held_test PRIVATE LOCK_HOLDER="$<TARGET_FILE:vboard_lock_holder>")
add_dependencies(board_bus_held_test vboard_lock_holder)
# The `as` service that never answers holds a pass for its full minute.
diag_board_test(board_as_silent_test 180 "vboard;scenario;slow")

# The soak: random events over a fixed list of seeds (about three minutes;
# SOAK_SEED runs one), judged from the recorded LED timeline against the
# soak's own model of the rules. Its own label, outside `scenario`.
add_library(diag_board_soak STATIC ${CMAKE_CURRENT_LIST_DIR}/soak_model.cpp ${CMAKE_CURRENT_LIST_DIR}/soak_oracle.cpp
            ${CMAKE_CURRENT_LIST_DIR}/soak_run.cpp)
target_include_directories(diag_board_soak PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(diag_board_soak PUBLIC vboard_fixture)
diag_strict(diag_board_soak)
diag_gtest(NAME soak_model_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_model_test.cpp LIBS diag_board_soak)
diag_gtest(NAME soak_oracle_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_oracle_test.cpp LIBS diag_board_soak)
# The board's raw `as` stand-in, probed from inside the board.
add_executable(soak_as_probe ${CMAKE_CURRENT_LIST_DIR}/soak_as_probe.cpp)
diag_strict(soak_as_probe)
diag_gtest(NAME soak_as_test LABEL vboard SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_as_test.cpp LIBS vboard_fixture)
target_compile_definitions(soak_as_test PRIVATE SOAK_AS_PROBE="$<TARGET_FILE:soak_as_probe>")
add_dependencies(soak_as_test vboard diag soak_as_probe)
diag_gtest(NAME soak_test LABEL "vboard;soak" TIMEOUT 480
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_test.cpp LIBS diag_board_soak)
add_dependencies(soak_test vboard diag)

# Receives the kernel events inside the board: their receipt times (the
# reference the early steps are timed from), or the floor a program can do.
add_executable(board_event_floor ${CMAKE_CURRENT_LIST_DIR}/event_floor.cpp)
target_link_libraries(board_event_floor PRIVATE Threads::Threads)
diag_strict(board_event_floor)

diag_board_test(board_events_test 200 "vboard;scenario")
target_compile_definitions(board_events_test PRIVATE BOARD_EVENT_FLOOR="$<TARGET_FILE:board_event_floor>")
add_dependencies(board_events_test board_event_floor)
