# Sample JSON of the payload records for the interface page's type checks (never installed).
if(NOT TARGET lumora_protocol_samples)
  add_executable(lumora_protocol_samples ${CMAKE_CURRENT_LIST_DIR}/protocol_samples.cpp)
  target_compile_options(lumora_protocol_samples PRIVATE ${LUMORA_WARNINGS})
  target_link_libraries(lumora_protocol_samples PRIVATE lumora_protocol)
endif()
