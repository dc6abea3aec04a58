# The scenario file parser (a host tool's input, read from files anyone
# writes): built from the board's sources, as the fuzz build has no board.
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
set(vb ${PROJECT_SOURCE_DIR}/vboard)
diag_fuzzer(fuzz_scenario_parse ${CMAKE_CURRENT_LIST_DIR}/fuzz_scenario_parse.cpp
  ${vb}/scenario_parse.cpp ${vb}/scenario_commands.cpp ${vb}/scenario_check.cpp ${vb}/pattern.cpp)
target_include_directories(fuzz_scenario_parse PRIVATE ${vb})
target_link_libraries(fuzz_scenario_parse PRIVATE PkgConfig::YAMLCPP)
