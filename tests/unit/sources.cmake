target_sources(unit_tests PRIVATE unit/utf_test.cpp)
