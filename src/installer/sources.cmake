target_sources(nimbra_core PRIVATE
  installer/download.cpp installer/launch.cpp installer/manifest.cpp
  installer/signature.cpp installer/signature_check.cpp)
