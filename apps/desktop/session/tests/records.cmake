lumora_add_gtest(lumora_session_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  DEPS lumora_session_internals LABELS unit IN lumora_session_tests)
