# diag-selftest: starts the MAX7325 and SE97B self-tests on a board.
add_executable(diag-selftest ${CMAKE_CURRENT_LIST_DIR}/diag_selftest.cpp)
target_link_libraries(diag-selftest PRIVATE diaghw_static)
target_include_directories(diag-selftest PRIVATE ${PROJECT_BINARY_DIR}/generated)
diag_strict(diag-selftest)
diag_link_runtime(diag-selftest)
install(TARGETS diag-selftest RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
