# The long soak of the daemon on the virtual board (a program, not a test):
#   bench_board_soak --minutes 60 [--seed N] [--no-restart] [--no-during-hang] [--no-during-hold] [--trace]
if(TARGET diag_board_soak)
  add_executable(bench_board_soak ${CMAKE_CURRENT_LIST_DIR}/board_soak.cpp)
  target_link_libraries(bench_board_soak PRIVATE diag_board_soak)
  add_dependencies(bench_board_soak vboard diag)
  diag_strict(bench_board_soak)
endif()
