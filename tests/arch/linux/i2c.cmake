# I2C services, MAX7325 and SE97B drivers and their self-tests, against an
# in-process fake adapter (ioctl, the semaphore wait and the sleeps are wrapped).
set(I2C_TEST_WRAPS ioctl sem_clockwait sleep nanosleep usleep)

diag_gtest(NAME i2c_unit_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/i2c_fake_bus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/i2c_services_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/max7325_driver_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/se97b_driver_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/i2c_selftest_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/i2c_lock_test.cpp
  LIBS diag_test_support diaghw_static
  WRAP ${I2C_TEST_WRAPS})

# Start-up paths need a library that has never been initialised: every case
# runs in a child forked from a parent that never touches the library.
diag_gtest(NAME i2c_init_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/i2c_fake_bus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/i2c_init_test.cpp
  LIBS diag_test_support diaghw_static
  WRAP ${I2C_TEST_WRAPS})

# The self-test tool refuses what it does not know, with its usage and status 2.
if(TARGET diag-selftest)
  add_test(NAME diag_selftest_usage COMMAND diag-selftest max7325-port 0x20)
  set_tests_properties(diag_selftest_usage PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "usage: .*max7325-port ADDR")
endif()

# The self-test tool on the virtual board's chips (real sleeps: ~20 s).
if(TARGET vboard_fixture AND TARGET diag-selftest)
  diag_gtest(NAME i2c_vboard_test LABEL vboard TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/i2c_vboard_test.cpp
    LIBS vboard_fixture)
  target_compile_definitions(i2c_vboard_test PRIVATE DIAG_SELFTEST="$<TARGET_FILE:diag-selftest>")
  add_dependencies(i2c_vboard_test vboard diag diag-selftest)
endif()
