# Sample JSON of the payload records for the interface page's type checks (never installed).
if(NOT TARGET lumora_protocol_samples)
  lumora_add_executable(lumora_protocol_samples
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_samples.cpp DEPS lumora_protocol)
endif()
