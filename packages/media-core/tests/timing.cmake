lumora_add_gtest(media_timing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/timing_test.cpp
  DEPS lumora_media_core PkgConfig::GST_CHECK IN lumora_media_tests
  LABELS unit
  TIMEOUT 60)
