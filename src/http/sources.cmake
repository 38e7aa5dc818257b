include(http/transport.cmake OPTIONAL)
include(http/json.cmake OPTIONAL)
