# velipc-client and velipc-server: send a typed request to an IPC endpoint,
# or run a toy service that answers by a rule. The answering rule and the
# message printer are a small library for other test services to reuse.
add_library(velipc_tools STATIC
  ${CMAKE_CURRENT_LIST_DIR}/velipc_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/velipc_print.cpp)
target_link_libraries(velipc_tools PUBLIC velipc_static)
diag_strict(velipc_tools)

add_executable(velipc-client ${CMAKE_CURRENT_LIST_DIR}/velipc_client.cpp)
target_link_libraries(velipc-client PRIVATE velipc_tools)
target_include_directories(velipc-client PRIVATE ${PROJECT_BINARY_DIR}/generated)
diag_strict(velipc-client)
diag_link_runtime(velipc-client)

add_executable(velipc-server ${CMAKE_CURRENT_LIST_DIR}/velipc_server.cpp)
target_link_libraries(velipc-server PRIVATE velipc_tools)
target_include_directories(velipc-server PRIVATE ${PROJECT_BINARY_DIR}/generated)
diag_strict(velipc-server)
diag_link_runtime(velipc-server)

install(TARGETS velipc-client velipc-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
