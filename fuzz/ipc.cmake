# Arbitrary byte streams into the IPC receiver and sender.
diag_fuzzer(fuzz_ipc_stream ${CMAKE_CURRENT_LIST_DIR}/ipc_stream_fuzz.cpp)
target_link_libraries(fuzz_ipc_stream PRIVATE velipc_static)

# Arbitrary replies to the service calls (cfg read, shell proxy,
# execute-command callback and result file).
diag_fuzzer(fuzz_ipc_services ${CMAKE_CURRENT_LIST_DIR}/ipc_services_fuzz.cpp)
target_link_libraries(fuzz_ipc_services PRIVATE velipc_static)
