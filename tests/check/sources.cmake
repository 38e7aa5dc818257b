target_sources(check_unit_tests PRIVATE check/copy_test.cpp check/installer_file_test.cpp)
