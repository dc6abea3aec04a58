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

# Every public header of the library, compiled as strict C, in a program that
# uses the shared library.
add_executable(c_api_test c_api.c)
target_link_libraries(c_api_test PRIVATE diaghw)
target_compile_options(c_api_test PRIVATE -std=c11 -pedantic)
set_target_properties(c_api_test PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
diag_strict(c_api_test)
add_test(NAME c_api_test COMMAND c_api_test)
set_tests_properties(c_api_test PROPERTIES LABELS unit)

set(diaghw_public_headers
  ${PROJECT_SOURCE_DIR}/arch/linux/native_tlog.h
  ${PROJECT_SOURCE_DIR}/arch/linux/gpio_libs.h
  ${PROJECT_SOURCE_DIR}/arch/linux/i2c_services_libs.h
  ${PROJECT_SOURCE_DIR}/arch/linux/max7325iop_libs.h
  ${PROJECT_SOURCE_DIR}/arch/linux/se97b_sensor_libs.h)
add_test(NAME c_api_exports_test
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:diaghw>
          "-DHEADERS=${diaghw_public_headers}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/c_api_exports.cmake)
set_tests_properties(c_api_exports_test PROPERTIES LABELS unit)
