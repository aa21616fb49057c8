lumora_add_gtest(lumora_tv_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp DEPS lumora_tv_tls lumora_testing
  LABELS integration IN lumora_tv_common_tests)
