# The vendor's release path: configure's checks of the settings, the
# arguments of scripts/release, and a whole release made from a fresh copy of
# the sources, whose copies the other release tests inspect.
if(NOT WIN32)
  set(_release "${CMAKE_CURRENT_SOURCE_DIR}/release")
  set(_release_work "${CMAKE_BINARY_DIR}/release-test")
  set(_test_ca "${CMAKE_SOURCE_DIR}/build/test-pki/ca.pem")
  if(NIMBRA_EXTRA_ROOT_CERTS)
    get_filename_component(_test_ca "${NIMBRA_EXTRA_ROOT_CERTS}" ABSOLUTE)
  endif()

  add_test(NAME release.configure
           COMMAND Python3::Interpreter "${_release}/test_configure.py"
                   --source "${CMAKE_SOURCE_DIR}" --test-ca "${_test_ca}")
  add_test(NAME release.arguments
           COMMAND Python3::Interpreter "${_release}/test_release_args.py" --source "${CMAKE_SOURCE_DIR}")

  add_test(NAME release.make
           COMMAND Python3::Interpreter "${_release}/make_release.py" "${CMAKE_SOURCE_DIR}" "${_release_work}"
                   "${_test_ca}")
  # Builds with one job, so that the timing-sensitive tests that run beside
  # them keep a core; one at a time, as both run scripts/setup.
  set_tests_properties(release.make release.arguments PROPERTIES
    ENVIRONMENT CMAKE_BUILD_PARALLEL_LEVEL=1 RESOURCE_LOCK release-setup)
  set_tests_properties(release.make PROPERTIES FIXTURES_SETUP release_copies TIMEOUT 1800)
  add_test(NAME release.copies
           COMMAND Python3::Interpreter "${_release}/test_release.py"
                   --work "${_release_work}" --stamp $<TARGET_FILE:nimbra-stamp>
                   --test-ca "${_test_ca}")
  # A release exe must carry the public roots and none of the test CA.
  add_test(NAME release.root_list
           COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/http/check_release_roots.py"
                   "${_release_work}/clone/build/release/windows/src/nimbra-get.exe" "${_test_ca}")
  set_tests_properties(release.root_list PROPERTIES
    ENVIRONMENT "NIMBRA_TEST_HOST=${NIMBRA_DOWNLOAD_HOST};NIMBRA_RELEASE_HOST=127.0.0.1:47459")
  # ... and the OpenSSL its build record names (how that stands to the
  # native libssl3 is said, not judged).
  add_test(NAME release.openssl_version
           COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/http/check_release_openssl.py"
                   "${_release_work}/clone/build/release/windows/src/nimbra-get.exe")
  # The staging copies of that release, run under Wine against a site that
  # serves them, through to the signed NSIS installer's exit status.
  if(NIMBRA_TEST_WINDOWS)
    add_test(NAME release.staging
             COMMAND Python3::Interpreter "${_release}/test_staging.py" --work "${_release_work}"
                     --pki "${CMAKE_SOURCE_DIR}/build/test-pki" --installers "${CMAKE_BINARY_DIR}/installers"
                     --envrun "${NIMBRA_WINDOWS_BUILD_DIR}/tests/envrun.exe" --stamp $<TARGET_FILE:nimbra-stamp>)
    set_tests_properties(release.staging PROPERTIES FIXTURES_REQUIRED "release_copies;check_installers")
  endif()
  # The same release rebuilt by --verify from another clone, in another
  # folder, under another HOME (OpenSSL built anew), minutes later.
  add_test(NAME release.reproducible
           COMMAND Python3::Interpreter "${_release}/test_reproducible.py"
                   --work "${_release_work}" --rework "${CMAKE_BINARY_DIR}/release-rebuild")
  set_tests_properties(release.reproducible PROPERTIES
    ENVIRONMENT CMAKE_BUILD_PARALLEL_LEVEL=1 RESOURCE_LOCK release-setup TIMEOUT 3000)
  set_tests_properties(release.copies release.root_list release.openssl_version release.reproducible PROPERTIES
    FIXTURES_REQUIRED release_copies)
endif()
