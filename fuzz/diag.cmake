# The daemon's parsers of foreign input: netlink datagrams and uevents from
# the kernel, the Wi-Fi status tool's output and the WPS failure marker.
diag_fuzzer(fuzz_diag_netlink ${CMAKE_CURRENT_LIST_DIR}/fuzz_diag_netlink.cpp)
target_link_libraries(fuzz_diag_netlink PRIVATE diagcore)
diag_fuzzer(fuzz_diag_wifi ${CMAKE_CURRENT_LIST_DIR}/fuzz_diag_wifi.cpp)
target_link_libraries(fuzz_diag_wifi PRIVATE diagcore)
