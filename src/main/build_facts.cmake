# What this build was made with (download host, test build or not, installer
# key, target), kept in a block of the program's read-only data so that
# nimbra-stamp can tell from the finished file what it is about to ship. Only
# the program carries the block: a test program linked from the same library
# has the stamp field but no build facts, and so is told apart.
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" NIMBRA_TARGET)
set(NIMBRA_FACT_TEST_BUILD no)
if(NIMBRA_TEST_BUILD)
  set(NIMBRA_FACT_TEST_BUILD yes)
endif()
set(NIMBRA_FACT_EXTRA_ROOTS no)
if(NIMBRA_EXTRA_ROOT_CERTS)
  set(NIMBRA_FACT_EXTRA_ROOTS yes)
endif()
configure_file(main/build_facts.inc.in "${NIMBRA_GEN_DIR}/build_facts.inc" @ONLY)

target_sources(nimbra-get PRIVATE main/build_facts.cpp)
target_include_directories(nimbra-get PRIVATE "${NIMBRA_GEN_DIR}")
# Debug information could hold a second copy of the block's text.
set_source_files_properties(main/build_facts.cpp PROPERTIES COMPILE_OPTIONS "-g0")
# Nothing in the program reads the block; without this the linker's garbage
# collection of sections would drop it.
target_link_options(nimbra-get PRIVATE "LINKER:--require-defined=nimbra_build_facts")
