add_custom_command(
  OUTPUT "${NIMBRA_GEN_DIR}/case_tables.cpp"
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/cmake/gen_case_tables.py"
          "${NIMBRA_UNICODE_DIR}" "${NIMBRA_GEN_DIR}/case_tables.cpp"
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/gen_case_tables.py"
  COMMENT "Generating Unicode lower-case tables")
target_sources(nimbra_channel PRIVATE
  channel/normalize.cpp channel/path_segment.cpp channel/stamp.cpp channel/info.cpp
  "${NIMBRA_GEN_DIR}/case_tables.cpp")
target_compile_definitions(nimbra_channel PRIVATE NIMBRA_DOWNLOAD_HOST="${NIMBRA_DOWNLOAD_HOST}")
# Debug information would hold a second copy of the stamp block's initial
# bytes, and the stamping tool insists on exactly one marker in the file.
set_source_files_properties(channel/stamp.cpp PROPERTIES COMPILE_OPTIONS "-g0")
