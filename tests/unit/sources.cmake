target_sources(unit_tests PRIVATE unit/utf_test.cpp unit/shown_test.cpp unit/channel_test.cpp unit/state_test.cpp unit/installer_test.cpp unit/signature_test.cpp unit/platform_test.cpp)
