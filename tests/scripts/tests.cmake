# The scripts' shared helpers: the local HTTPS site of scripts/demo and
# scripts/bench. Its ports (47460-47462) are its own.
if(NOT WIN32)
  add_test(NAME scripts.site_helper
           COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/scripts/test_site_helper.py"
                   --source "${CMAKE_SOURCE_DIR}")
  set_tests_properties(scripts.site_helper PROPERTIES TIMEOUT 300)
endif()
