# Event monitors and Wi-Fi evaluations. Receives, dump requests, the USB
# probe, the shell runner, the marker reader, the IPC exchange and the
# pauses are replaced at link time; C++ functions by their mangled symbols.

diag_gtest(NAME monitor_walk_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/monitor_walk_test.cpp
  LIBS diagcore diag_test_support
  WRAP recv recvmsg sendto _Z14usb_port_probei)

# Needs root or user namespaces; skips itself otherwise.
diag_gtest(NAME monitor_netns_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/monitor_netns_test.cpp
  LIBS diagcore diag_test_support)

diag_gtest(NAME wifi_eval_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wifi_eval_test.cpp
  LIBS diagcore diag_test_support
  WRAP _Z28exec_system_cmd_print_withinPKcPcii _Z16read_marker_filePKcPPcPi sleep
       velipc_send_and_get_msg)
