lumora_add_gtest(lumora_testing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_test.cpp DEPS lumora_testing
  LABELS integration IN lumora_testing_tests)
