target_sources(nimbra_text PRIVATE
  text/ascii.cpp text/shown.cpp text/utf.cpp text/json_string.cpp
  text/normalize_channel.cpp text/path_segment.cpp text/info_address.cpp
  "${NIMBRA_GEN_DIR}/case_tables.cpp")
# The channel's lower-case mapping, from the build machine's Unicode
# character database.
add_custom_command(
  OUTPUT "${NIMBRA_GEN_DIR}/case_tables.cpp"
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/cmake/gen_case_tables.py"
          "${NIMBRA_UNICODE_DIR}" "${NIMBRA_GEN_DIR}/case_tables.cpp"
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/gen_case_tables.py"
  COMMENT "Generating Unicode lower-case tables")
