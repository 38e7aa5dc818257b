target_sources(unit_tests PRIVATE json/chunked_body.hpp json/json_reader_test.cpp json/fetch_json_test.cpp)
