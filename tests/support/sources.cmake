add_executable(fake_installer support/fake_installer.cpp)
if(WIN32)
  # The same stand-in as a GUI program: it has standard handles only when
  # its parent hands them over.
  add_executable(fake_installer_gui WIN32 support/fake_installer.cpp)
  add_executable(envrun support/envrun.cpp)
  add_executable(holdfile support/holdfile.cpp)
  target_link_options(envrun PRIVATE -municode)
  target_link_options(holdfile PRIVATE -municode)
endif()
