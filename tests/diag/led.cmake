# LED engine: line writes, bar updates and log calls are recorded through
# link-time wrappers; the engine's own timers and expiry thread are real.
# diag_gpio_write and led_gpio_open are C++ functions, so their mangled
# names are wrapped.
diag_gtest(NAME led_engine_test LABEL unit TIMEOUT 90
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/led_engine_test.cpp ${CMAKE_CURRENT_LIST_DIR}/led_log_spy.cpp
  LIBS diagcore diag_test_support
  WRAP _Z15diag_gpio_writeii _Z13led_gpio_openi max7325_signal_bar tlog_print
       timer_create timer_settime timer_delete)

# LED and power-input lines against a fake /sys/class/gpio.
diag_gtest(NAME led_gpio_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/led_gpio_test.cpp ${CMAKE_CURRENT_LIST_DIR}/led_log_spy.cpp
  LIBS diagcore diag_test_support
  WRAP tlog_print)
