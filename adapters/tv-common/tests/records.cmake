lumora_add_gtest(lumora_tv_common_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp DEPS lumora_tv_common
  IN lumora_tv_common_tests)
