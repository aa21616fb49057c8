lumora_add_gtest(lumora_message_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp
  DEPS lumora_protocol IN lumora_protocol_tests)
