# Whole-program tests, run from the Linux build against both builds. They
# serve the download host that the test builds were configured with, so they
# share its port and run one at a time.
if(NOT WIN32)
  set(_e2e "${CMAKE_CURRENT_SOURCE_DIR}/e2e")
  set(_win "${NIMBRA_WINDOWS_BUILD_DIR}")
  set(_pki "${CMAKE_SOURCE_DIR}/build/test-pki")
  set(_site --host "${NIMBRA_DOWNLOAD_HOST}" --pki "${_pki}")
  set(_linux --target linux --exe $<TARGET_FILE:nimbra-get> --stamp $<TARGET_FILE:nimbra-stamp>
             --installer $<TARGET_FILE:fake_installer>)
  # Real installers (NSIS, MSI), made once a run by the check_installers
  # fixture of tests/check/tests.cmake.
  set(_installers "${CMAKE_BINARY_DIR}/installers")
  set(_windows --target windows --exe "${_win}/src/nimbra-get.exe" --envrun "${_win}/tests/envrun.exe"
               --stamp $<TARGET_FILE:nimbra-stamp> --installer "${_win}/tests/fake_installer.exe")

  add_test(NAME stamp_tool
           COMMAND Python3::Interpreter "${_e2e}/test_stamp_tool.py"
                   --exe $<TARGET_FILE:nimbra-get> --stamp $<TARGET_FILE:nimbra-stamp>
                   --windows-exe "${_win}/src/nimbra-get.exe" --test-program $<TARGET_FILE:unit_tests>
                   --host "${NIMBRA_DOWNLOAD_HOST}")
  # The tool's link line keeps out the network (OpenSSL, zlib, Asio, Boost.JSON).
  add_test(NAME stamp_tool_link_line
           COMMAND Python3::Interpreter "${_e2e}/test_stamp_link_line.py" --stamp $<TARGET_FILE:nimbra-stamp>)
  set(_e2e_tests)
  foreach(_suite cli bootstrap nginx)
    set(_extra)
    if(_suite STREQUAL "nginx")
      set(_extra --installers "${_installers}")
    endif()
    add_test(NAME linux.e2e.${_suite}
             COMMAND Python3::Interpreter "${_e2e}/test_${_suite}.py" ${_linux} ${_site} ${_extra})
    list(APPEND _e2e_tests linux.e2e.${_suite})
    if(NIMBRA_TEST_WINDOWS)
      add_test(NAME windows.e2e.${_suite}
               COMMAND Python3::Interpreter "${_e2e}/test_${_suite}.py" ${_windows} ${_site} ${_extra})
      list(APPEND _e2e_tests windows.e2e.${_suite})
    endif()
  endforeach()
  # Only the Windows build can start the real NSIS installer; the Linux run
  # skips that case, so it neither waits for the fixture nor fails with it.
  if(NIMBRA_TEST_WINDOWS)
    set_tests_properties(windows.e2e.nginx PROPERTIES FIXTURES_REQUIRED check_installers)
  endif()
  # The same program built with a test installer key (made by scripts/test).
  if(TARGET nimbra-get-signed)
    get_filename_component(_key_dir "${NIMBRA_TEST_INSTALLER_KEY_FILE}" DIRECTORY)
    get_filename_component(_key_name "${NIMBRA_TEST_INSTALLER_KEY_FILE}" NAME_WE)
    set(_secret "${_key_dir}/${_key_name}.key")
    add_test(NAME linux.e2e.signature
             COMMAND Python3::Interpreter "${_e2e}/test_signature.py" ${_linux} ${_site}
                     --signed-exe $<TARGET_FILE:nimbra-get-signed> --minisign-key "${_secret}")
    list(APPEND _e2e_tests linux.e2e.signature)
    if(NIMBRA_TEST_WINDOWS)
      add_test(NAME windows.e2e.signature
               COMMAND Python3::Interpreter "${_e2e}/test_signature.py" ${_windows} ${_site}
                       --signed-exe "${_win}/tests/nimbra-get-signed.exe" --minisign-key "${_secret}")
      list(APPEND _e2e_tests windows.e2e.signature)
    endif()
  endif()
  set_tests_properties(${_e2e_tests} PROPERTIES RESOURCE_LOCK download-host TIMEOUT 900)
endif()
