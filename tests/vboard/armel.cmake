# The board's armel interposer, built natively into its test (no emulator
# needed): requests handed to the bridge, copies back, failures and limits.
diag_gtest(NAME vboard_interposer_test LABEL "unit;vboard"
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/armel_interposer_test.cpp ${PROJECT_SOURCE_DIR}/vboard/armel/preload.c
  LIBS diag_test_support)
target_include_directories(vboard_interposer_test PRIVATE ${PROJECT_SOURCE_DIR}/vboard/armel)
