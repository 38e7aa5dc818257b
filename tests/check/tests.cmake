# The vendor's site checker: its pieces in unit tests, and whole runs
# against real nginx sites.
if(NOT WIN32)
  # Real installers, made by makensis and wixl once per test run (kept while
  # newer than their script), for the tests that read them.
  set(_installers "${CMAKE_BINARY_DIR}/installers")
  add_test(NAME check.installers.make
           COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/installers/make_installers.py" "${_installers}")
  set_tests_properties(check.installers.make PROPERTIES FIXTURES_SETUP check_installers TIMEOUT 300)

  add_executable(check_unit_tests)
  target_link_libraries(check_unit_tests PRIVATE nimbra_check_core GTest::gtest_main)
  target_include_directories(check_unit_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  # The program of this build, whose roots block a test reads back.
  target_compile_definitions(check_unit_tests PRIVATE NIMBRA_PROGRAM_FILE="$<TARGET_FILE:nimbra-get>")
  add_dependencies(check_unit_tests nimbra-get)
  include(check/sources.cmake)
  gtest_discover_tests(check_unit_tests TEST_PREFIX "check." DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "NIMBRA_INSTALLERS_DIR=${_installers}"
                                  FIXTURES_REQUIRED check_installers)

  # Whole runs against one nginx on ports 47470-47474, with those installers:
  # the defects of a site one by one, and a release copy beside a test copy
  # (the release copies are made by release.make; their host is never asked).
  set(_check_run Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/check/test_check.py"
      --check $<TARGET_FILE:nimbra-check> --exe $<TARGET_FILE:nimbra-get> --stamp $<TARGET_FILE:nimbra-stamp>
      --pki "${CMAKE_SOURCE_DIR}/build/test-pki" --installers "${_installers}")
  # The program built with a test installer key carries that key in its facts.
  if(TARGET nimbra-get-signed)
    list(APPEND _check_run --signed-exe $<TARGET_FILE:nimbra-get-signed>
                           --signed-pub "${NIMBRA_TEST_INSTALLER_KEY_FILE}")
  endif()
  add_test(NAME check.site COMMAND ${_check_run} SiteChecks)
  add_test(NAME check.release_vs_test
           COMMAND ${_check_run} --release-copies "${CMAKE_BINARY_DIR}/release-test/out" ReleaseVsTest)
  set_tests_properties(check.site check.release_vs_test PROPERTIES
    FIXTURES_REQUIRED check_installers RESOURCE_LOCK check-sites TIMEOUT 300)
  set_property(TEST check.release_vs_test APPEND PROPERTY FIXTURES_REQUIRED release_copies)

  # The x86-64 NSIS installer is a real program: it runs under Wine.
  if(NIMBRA_TEST_WINDOWS)
    add_test(NAME check.installers.nsis_under_wine
             COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/installers/check_nsis_under_wine.py"
                     "${_installers}")
    set_tests_properties(check.installers.nsis_under_wine PROPERTIES FIXTURES_REQUIRED check_installers TIMEOUT 300)
  endif()
endif()
