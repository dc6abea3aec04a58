# IPC library speed against a plain-socket baseline of ours (see ipc_bench.cpp).
add_executable(bench_ipc ${CMAKE_CURRENT_LIST_DIR}/ipc_bench.cpp)
target_link_libraries(bench_ipc PRIVATE velipc_static benchmark::benchmark Threads::Threads)
diag_strict(bench_ipc)
