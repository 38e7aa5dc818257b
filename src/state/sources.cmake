target_sources(nimbra_core PRIVATE state/app_data.cpp state/timestamp.cpp state/logo.cpp)
