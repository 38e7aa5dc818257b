# HTTP transport: addresses, connections, TLS with the built-in roots, wire code.
file(GLOB NIMBRA_CA_FILES CONFIGURE_DEPENDS "${NIMBRA_CA_BUNDLE_DIR}/*.crt")
if(NOT NIMBRA_CA_FILES)
  message(FATAL_ERROR "No root certificates in ${NIMBRA_CA_BUNDLE_DIR} (Debian package ca-certificates)")
endif()
set(NIMBRA_ROOT_LIST_EXTRA "")
if(NIMBRA_EXTRA_ROOT_CERTS)
  get_filename_component(NIMBRA_ROOT_LIST_EXTRA "${NIMBRA_EXTRA_ROOT_CERTS}" ABSOLUTE)
  if(NOT EXISTS "${NIMBRA_ROOT_LIST_EXTRA}")
    message(FATAL_ERROR "NIMBRA_EXTRA_ROOT_CERTS: ${NIMBRA_ROOT_LIST_EXTRA} does not exist")
  endif()
endif()
add_custom_command(
  OUTPUT "${NIMBRA_GEN_DIR}/root_list.cpp"
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/cmake/gen_root_list.py"
          "${NIMBRA_CA_BUNDLE_DIR}" "${NIMBRA_GEN_DIR}/root_list.cpp" ${NIMBRA_ROOT_LIST_EXTRA}
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/gen_root_list.py" ${NIMBRA_CA_FILES} ${NIMBRA_ROOT_LIST_EXTRA}
  COMMENT "Generating the built-in root list")
target_sources(nimbra_core PRIVATE
  http/address.cpp http/boost_url.cpp http/client.cpp http/connection.cpp http/tls.cpp http/wire.cpp
  "${NIMBRA_GEN_DIR}/root_list.cpp")
# With C++23, GCC 12 emits std::type_info::operator== into every object that
# compares type_info out of line, and MinGW's static libstdc++ defines it
# too: the link fails. Asio's service registry is the only such user here;
# this makes it key services by static ids instead. Public, so that every
# object using Asio agrees on it.
target_compile_definitions(nimbra_core PUBLIC BOOST_ASIO_NO_TYPEID)
