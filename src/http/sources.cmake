# HTTP transport: addresses, connections, TLS with the built-in roots, wire
# code, the download to disk and the JSON fetch.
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
target_sources(nimbra_http PRIVATE
  http/address.cpp http/boost_url.cpp http/client.cpp http/connect.cpp http/connection.cpp http/fetch_json.cpp
  http/http.cpp http/inspect.cpp http/response.cpp http/tls.cpp http/wire.cpp http/base64.cpp http/download.cpp "${NIMBRA_GEN_DIR}/root_list.cpp")
# Debug information would hold a second copy of the roots block, which
# nimbra-check reads from the file.
set_source_files_properties("${NIMBRA_GEN_DIR}/root_list.cpp" PROPERTIES COMPILE_OPTIONS "-g0")
target_link_libraries(nimbra_http PUBLIC nimbra_openssl nimbra_zlib)
if(WIN32)
  target_link_libraries(nimbra_http PUBLIC ws2_32 mswsock)
endif()

# Which Debian release of OpenSSL this build links, for the text above: the
# Windows build's static OpenSSL records it; the Linux build uses libssl3.
if(WIN32)
  set(_debian_version_file "${NIMBRA_OPENSSL_MINGW}/debian-version")
  set(NIMBRA_OPENSSL_DEBIAN_VERSION "unknown")
  if(EXISTS "${_debian_version_file}")
    file(STRINGS "${_debian_version_file}" NIMBRA_OPENSSL_DEBIAN_VERSION LIMIT_COUNT 1)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_debian_version_file}")
  endif()
else()
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" libssl3 OUTPUT_VARIABLE NIMBRA_OPENSSL_DEBIAN_VERSION
                  ERROR_QUIET)
endif()
set_source_files_properties(http/tls.cpp PROPERTIES
  COMPILE_DEFINITIONS "NIMBRA_OPENSSL_DEBIAN_VERSION=\"${NIMBRA_OPENSSL_DEBIAN_VERSION}\"")
target_link_options(nimbra_http INTERFACE -Wl,--undefined=nimbra_tls_library)
