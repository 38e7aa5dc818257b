if(WIN32)
  add_executable(envrun support/envrun.cpp)
  target_link_options(envrun PRIVATE -municode)
endif()
