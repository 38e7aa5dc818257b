target_sources(nimbra_installer PRIVATE
  installer/download.cpp installer/latest_json.cpp installer/launch.cpp installer/manifest.cpp
  installer/signature.cpp installer/signature_check.cpp)
target_compile_definitions(nimbra_installer PRIVATE NIMBRA_DOWNLOAD_HOST="${NIMBRA_DOWNLOAD_HOST}")
