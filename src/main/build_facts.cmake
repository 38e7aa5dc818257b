# What this build was made with (download host, test build or not, installer
# key, target), kept in a block of the program's read-only data so that
# nimbra-stamp can tell from the finished file what it is about to ship. Only
# the program carries the block: a test program linked from the same library
# has the stamp field but no build facts, and so is told apart.

# nimbra_build_facts(TARGET PUBLIC_KEY KEY_ID): the block for one executable,
# which carries that installer key (a test build can make a second program
# with a test key of its own). Callable from any folder of the build: it
# reads the cache settings only.
function(nimbra_build_facts target public_key key_id)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" NIMBRA_TARGET)
  set(NIMBRA_FACT_TEST_BUILD no)
  if(NIMBRA_TEST_BUILD)
    set(NIMBRA_FACT_TEST_BUILD yes)
  endif()
  set(NIMBRA_FACT_EXTRA_ROOTS no)
  if(NIMBRA_EXTRA_ROOT_CERTS)
    set(NIMBRA_FACT_EXTRA_ROOTS yes)
  endif()
  set(NIMBRA_INSTALLER_PUBLIC_KEY "${public_key}")
  set(NIMBRA_INSTALLER_KEY_ID "${key_id}")
  set(dir "${CMAKE_BINARY_DIR}/gen")
  if(NOT target STREQUAL "nimbra-get")
    set(dir "${CMAKE_BINARY_DIR}/gen/facts-${target}")
  endif()
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_facts.inc.in" "${dir}/build_facts.inc" @ONLY)
  set(source "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_facts.cpp")
  target_sources(${target} PRIVATE "${source}")
  target_include_directories(${target} PRIVATE "${dir}")
  # Debug information could hold a second copy of the block's text.
  set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "-g0")
  # Nothing in the program reads the block; without this the linker's
  # garbage collection of sections would drop it.
  target_link_options(${target} PRIVATE "LINKER:--require-defined=nimbra_build_facts")
endfunction()
nimbra_build_facts(nimbra-get "${NIMBRA_INSTALLER_PUBLIC_KEY}" "${NIMBRA_INSTALLER_KEY_ID}")
