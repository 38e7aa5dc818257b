# One file per concern, each defining what its header declares; a concern's
# Windows and POSIX halves sit side by side under the same name, and os_*
# holds what the files of one system share.
target_sources(nimbra_platform PRIVATE platform/console.cpp platform/error_text.cpp platform/files.cpp)
if(WIN32)
  target_sources(nimbra_platform PRIVATE
    platform/clock_win32.cpp platform/console_win32.cpp platform/env_win32.cpp platform/error_text_win32.cpp
    platform/files_win32.cpp platform/folders_win32.cpp platform/handle_win32.cpp platform/os_win32.cpp
    platform/process_win32.cpp platform/replace_win32.cpp)
else()
  target_sources(nimbra_platform PRIVATE
    platform/clock_posix.cpp platform/console_posix.cpp platform/env_posix.cpp platform/error_text_posix.cpp
    platform/files_posix.cpp platform/folders_posix.cpp platform/handle_posix.cpp platform/os_posix.cpp
    platform/process_posix.cpp platform/replace_posix.cpp)
endif()
