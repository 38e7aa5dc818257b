# The vendor's site checker: its pieces in unit tests, and whole runs
# against real nginx sites.
if(NOT WIN32)
  add_executable(check_unit_tests)
  target_link_libraries(check_unit_tests PRIVATE nimbra_check_core GTest::gtest_main)
  target_include_directories(check_unit_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  include(check/sources.cmake)
  gtest_discover_tests(check_unit_tests TEST_PREFIX "check." DISCOVERY_TIMEOUT 60)
endif()
