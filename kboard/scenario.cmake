# Scenario files on the kernel board: kboard-test boots the guest once and
# runs each file on it with the same checker as vboard test.
add_executable(kboard-test ${CMAKE_CURRENT_LIST_DIR}/scenario_kboard.cpp)
target_link_libraries(kboard-test PRIVATE kboard_guest vboard_scenario)
target_compile_definitions(kboard-test PRIVATE
  KBOARD_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/build-guest.sh"
  KBOARD_WORK="${CMAKE_CURRENT_BINARY_DIR}/guest-scenarios"
  KBOARD_DIAG="$<TARGET_FILE:diag>"
  KBOARD_AGENT="$<TARGET_FILE:kboard_agent>"
  KBOARD_AS="$<TARGET_FILE:kboard_as>")
diag_strict(kboard-test)
add_dependencies(kboard-test diag kboard_agent kboard_as)
file(GLOB kboard_scenarios CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scenarios/*.yaml)
add_test(NAME kboard_scenarios
  COMMAND kboard-test --junit ${CMAKE_CURRENT_BINARY_DIR}/scenarios.junit.xml
          --out ${CMAKE_CURRENT_BINARY_DIR}/scenarios-failed ${kboard_scenarios})
# The longest of the kernel tests (about 300 s, the ARM guest's 260 s, the
# x86 guest's 200 s): started first, it runs beside the ARM guest and the
# x86 guest fills the core the ARM guest leaves.
set_tests_properties(kboard_scenarios PROPERTIES LABELS "kernel;scenario" TIMEOUT 1800 COST 300)
# The kernel stage builds kboard_test; the scenario runner comes with it.
add_dependencies(kboard_test kboard-test)
