target_sources(nimbra_core PRIVATE
  http/json_library.cpp http/json_record.cpp http/json_reader.cpp http/fetch_json.cpp)
