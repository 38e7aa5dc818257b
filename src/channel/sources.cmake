target_sources(nimbra_channel PRIVATE channel/stamp.cpp channel/info.cpp)
target_compile_definitions(nimbra_channel PRIVATE NIMBRA_DOWNLOAD_HOST="${NIMBRA_DOWNLOAD_HOST}")
# Debug information would hold a second copy of the stamp block's initial
# bytes, and the stamping tool insists on exactly one marker in the file.
set_source_files_properties(channel/stamp.cpp PROPERTIES COMPILE_OPTIONS "-g0")
