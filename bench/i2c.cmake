# I2C services' own cost per transfer against a bare I2C_SMBUS ioctl (see bench_i2c.cpp).
add_executable(bench_i2c ${CMAKE_CURRENT_LIST_DIR}/bench_i2c.cpp)
target_link_libraries(bench_i2c PRIVATE diaghw_static benchmark::benchmark)
diag_strict(bench_i2c)
