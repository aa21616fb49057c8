lumora_add_gtest(lumora_platform_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/platform_test.cpp
  DEPS lumora_media_core lumora_testing IN lumora_media_tests
  LABELS unit)
