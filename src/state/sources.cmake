target_sources(nimbra_state PRIVATE state/app_data.cpp state/timestamp.cpp state/logo.cpp)
