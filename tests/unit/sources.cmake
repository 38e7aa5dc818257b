target_sources(unit_tests PRIVATE unit/utf_test.cpp unit/shown_test.cpp unit/normalize_channel_test.cpp unit/json_string_test.cpp unit/channel_test.cpp unit/state_test.cpp unit/installer_test.cpp unit/signature_test.cpp unit/platform_test.cpp unit/sequence_test.cpp unit/held_file_test.cpp)

# The public key table that cmake/check_settings.py's tests also run, built
# into the test program as bytes: under Wine it has no source tree to read.
set(_key_table "${CMAKE_CURRENT_SOURCE_DIR}/unit/public_keys.tsv")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_key_table}")
file(READ "${_key_table}" _bytes HEX)
string(REGEX REPLACE "(..)" "'\\\\x\\1'," _bytes "${_bytes}")
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/gen/unit/public_keys.inc"
     CONTENT "// Made by tests/unit/sources.cmake from public_keys.tsv.\n{${_bytes}}\n")
target_include_directories(unit_tests PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/gen")
