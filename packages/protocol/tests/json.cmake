lumora_add_gtest(lumora_json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp ${CMAKE_CURRENT_LIST_DIR}/record_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/enums_test.cpp
  DEPS lumora_protocol IN lumora_protocol_tests)
