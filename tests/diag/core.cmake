# Daemon spine: shell runner and file reader, main-loop walks, conditions,
# start-up and its probes. Functions of other objects are faked through
# link-time wrappers; C++ functions are named by their mangled symbols.

diag_gtest(NAME core_utils_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_utils_test.cpp
  LIBS diagcore diag_test_support)

diag_gtest(NAME core_loop_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_loop_test.cpp
  LIBS diagcore diag_test_support
  WRAP _Z9led_startiii _Z8led_stopi _Z10led_is_liti _Z19led_pattern_runningi
       _Z19led_pattern_expiredi _Z11led_bar_seti _Z11get_wps_rowv _Z16get_signal_levelv)

diag_gtest(NAME core_conditions_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_conditions_test.cpp
  LIBS diagcore diag_test_support
  WRAP sleep ioctl se97b_read_temperature _Z13led_gpio_readiPi)

# The temperature reader's thread against a sensor read that can be held.
diag_gtest(NAME core_temperature_test LABEL unit TIMEOUT 90
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_temperature_test.cpp
  LIBS diagcore diag_test_support
  WRAP se97b_read_temperature)

diag_gtest(NAME core_startup_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_startup_test.cpp
  LIBS diagcore diag_test_support
  WRAP _Z21exec_system_cmd_printPKcPci sleep I2cInit se97b_init max7325_Init
       _Z16power_input_openi _Z8led_initv _Z11led_bar_seti sigaction timer_create
       timer_settime _Z17init_hotplug_sockv _Z15init_netif_sockv _Z18netif_request_dumpi pthread_create
       socket)

# The daemon restarted on the virtual board.
if(DIAG_BUILD_VBOARD)
  diag_gtest(NAME restart_board_test LABEL vboard scenario TIMEOUT 150
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/restart_board_test.cpp
    LIBS diag_board_scenario)
  add_dependencies(restart_board_test vboard diag)
endif()

# Termination signals against the daemon's own lock holders: real child
# processes, each in its own /dev/shm.
diag_gtest(NAME core_termination_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_termination_test.cpp
  LIBS diagcore diag_test_support)
