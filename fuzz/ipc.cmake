# Arbitrary byte streams into the IPC receiver and sender.
diag_fuzzer(fuzz_ipc_stream ${CMAKE_CURRENT_LIST_DIR}/ipc_stream_fuzz.cpp)
target_link_libraries(fuzz_ipc_stream PRIVATE velipc_static)
