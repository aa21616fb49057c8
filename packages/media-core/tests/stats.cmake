lumora_add_gtest(media_stats_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/stats_test.cpp
  DEPS lumora_media_core IN lumora_media_tests
  LABELS integration
  TIMEOUT 60)
