# Whole-program tests, run from the Linux build against both builds.
if(NOT WIN32)
  set(_e2e "${CMAKE_CURRENT_SOURCE_DIR}/e2e")
  set(_win "${NIMBRA_WINDOWS_BUILD_DIR}")
  add_test(NAME linux.e2e.cli
           COMMAND Python3::Interpreter "${_e2e}/test_cli.py" --target linux
                   --exe $<TARGET_FILE:nimbra-get> --stamp $<TARGET_FILE:nimbra-stamp>)
  add_test(NAME stamp_tool
           COMMAND Python3::Interpreter "${_e2e}/test_stamp_tool.py"
                   --exe $<TARGET_FILE:nimbra-get> --stamp $<TARGET_FILE:nimbra-stamp>
                   --windows-exe "${_win}/src/nimbra-get.exe")
  if(NIMBRA_TEST_WINDOWS)
    add_test(NAME windows.e2e.cli
             COMMAND Python3::Interpreter "${_e2e}/test_cli.py" --target windows
                     --exe "${_win}/src/nimbra-get.exe" --envrun "${_win}/tests/envrun.exe"
                     --stamp $<TARGET_FILE:nimbra-stamp>)
  endif()
endif()
