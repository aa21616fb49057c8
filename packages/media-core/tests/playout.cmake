lumora_add_gtest(media_playout_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playout_test.cpp
  DEPS lumora_media_core PkgConfig::GST_CHECK IN lumora_media_tests
  LABELS integration
  TIMEOUT 60)
