# The board's armel interposer, built natively into its test (no emulator
# needed): requests handed to the bridge, copies back, failures and limits.
diag_gtest(NAME vboard_interposer_test LABEL "unit;vboard"
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/armel_interposer_test.cpp ${PROJECT_SOURCE_DIR}/vboard/armel/preload.c
  LIBS diag_test_support)
target_include_directories(vboard_interposer_test PRIVATE ${PROJECT_SOURCE_DIR}/vboard/armel)

# The board's bridge, through a native probe with the interposer linked in.
if(DIAG_BUILD_VBOARD)
  add_executable(vboard_bridge_probe ${CMAKE_CURRENT_LIST_DIR}/bridge_probe.cpp ${PROJECT_SOURCE_DIR}/vboard/armel/preload.c)
  target_include_directories(vboard_bridge_probe PRIVATE ${PROJECT_SOURCE_DIR}/vboard/armel)
  diag_strict(vboard_bridge_probe)
  diag_gtest(NAME vboard_bridge_test LABEL vboard TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_test.cpp LIBS vboard_fixture)
  target_compile_definitions(vboard_bridge_test PRIVATE VBOARD_BRIDGE_PROBE="$<TARGET_FILE:vboard_bridge_probe>")
  add_dependencies(vboard_bridge_test vboard vboard_bridge_probe)
endif()
