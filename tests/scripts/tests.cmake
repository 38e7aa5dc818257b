# The scripts' shared helpers: the local HTTPS site of scripts/demo and
# scripts/bench. Its ports (47460-47462) are its own.
if(NOT WIN32)
  add_test(NAME scripts.site_helper
           COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/scripts/test_site_helper.py"
                   --source "${CMAKE_SOURCE_DIR}")
  set_tests_properties(scripts.site_helper PROPERTIES TIMEOUT 300)
  # Set-up's package step and the Windows build's OpenSSL, against a stand-in
  # apt and a mirror on 127.0.0.1 (ports the system picks).
  add_test(NAME scripts.setup_plan
           COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/scripts/test_setup_plan.py"
                   --source "${CMAKE_SOURCE_DIR}")
  add_test(NAME scripts.openssl_source
           COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/scripts/test_openssl_source.py"
                   --source "${CMAKE_SOURCE_DIR}")
  set_tests_properties(scripts.setup_plan scripts.openssl_source PROPERTIES TIMEOUT 300)
endif()
