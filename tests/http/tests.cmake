# HTTP transport tests: the scripted fixture server, run-time certificates
# from the build's test CA, and the wire, redirect and TLS cases.

# The test CA (cert and key) is compiled into the tests, so that the Windows
# build under Wine needs no access to the Linux file system.
set(NIMBRA_TEST_CA_CERT "")
set(NIMBRA_TEST_CA_KEY "")
if(NIMBRA_EXTRA_ROOT_CERTS)
  get_filename_component(_ca_pem "${NIMBRA_EXTRA_ROOT_CERTS}" ABSOLUTE)
  get_filename_component(_ca_dir "${_ca_pem}" DIRECTORY)
  if(EXISTS "${_ca_dir}/ca.key")
    file(READ "${_ca_pem}" NIMBRA_TEST_CA_CERT)
    file(READ "${_ca_dir}/ca.key" NIMBRA_TEST_CA_KEY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_ca_pem}" "${_ca_dir}/ca.key")
  else()
    message(WARNING "No ca.key beside ${_ca_pem}: the TLS tests that need the test CA will be skipped")
  endif()
endif()
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/http/test_ca_data.hpp.in"
               "${CMAKE_CURRENT_BINARY_DIR}/http-gen/test_ca_data.hpp" @ONLY)
target_include_directories(unit_tests PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/http-gen")

target_sources(unit_tests PRIVATE
  http/fixture_server.cpp http/test_pki.cpp
  http/address_test.cpp http/connect_test.cpp http/error_text_test.cpp http/wire_test.cpp http/redirect_test.cpp
  http/tls_test.cpp)
