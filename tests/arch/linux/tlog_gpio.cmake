# Tests of the log facility and the sysfs GPIO module, and of the library's
# C interface (headers compiled as C, the shared library's exported names).

diag_gtest(NAME tlog_stream_test LABEL unit
  SOURCES tlog_stream_test.cpp
  LIBS diaghw_static diag_test_support)

diag_gtest(NAME tlog_syslog_test LABEL unit
  SOURCES tlog_syslog_test.cpp
  LIBS diaghw_static diag_test_support)

diag_gtest(NAME tlog_open_test LABEL unit
  SOURCES tlog_open_test.cpp
  LIBS diaghw_static diag_test_support)

diag_gtest(NAME gpio_ops_test LABEL unit
  SOURCES gpio_ops_test.cpp
  LIBS diaghw_static diag_test_support
  WRAP write read)
